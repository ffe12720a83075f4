#include "extensions-server/client/clientset/internalclientset/clientset.h"

#include "base/log.h"
#include "client/util/flowcontrol/throttle.h"

namespace unicorv::extensions_server::client::clientset::internalclientset {

base::Result<std::shared_ptr<Clientset>> Clientset::NewForConfig(const ::unicorv::client::rest::Config& config) {
  ::unicorv::client::rest::Config c = config;
  if (!c.RateLimiter && c.QPS > 0) {
    UNICORV_ASSIGN_OR_RETURN(c.RateLimiter, ::unicorv::client::util::flowcontrol::NewTokenBucketRateLimiterWithClock(
                                                c.QPS, c.Burst, c.Clock));
  }
  auto cs = std::make_shared<Clientset>();
  UNICORV_ASSIGN_OR_RETURN(cs->apiextensions_, typed::apiextensions::internalversion::ApiextensionsClient::NewForConfig(c));
  UNICORV_ASSIGN_OR_RETURN(cs->discovery_, ::unicorv::client::discovery::NewDiscoveryClientForConfig(c));
  return cs;
}

}  // namespace unicorv::extensions_server::client::clientset::internalclientset
