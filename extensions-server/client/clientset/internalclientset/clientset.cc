/*
 * Builds the group client and the discovery client from one local copy of the configuration. The
 * first step that fails ends the call with its error, so a caller never receives a half-filled
 * clientset.
 */
#include "extensions-server/client/clientset/internalclientset/clientset.h"

#include "base/log.h"
#include "client/util/flowcontrol/throttle.h"

namespace unicorv::extensions_server::client::clientset::internalclientset {

base::Result<std::shared_ptr<Clientset>> Clientset::NewForConfig(const ::unicorv::client::rest::Config& config) {
  ::unicorv::client::rest::Config c = config;
  // Must run before either client is made: with QPS 5 both then draw on one bucket, 5 requests a
  // second together, not 5 each. A limiter the caller supplied is kept.
  if (!c.RateLimiter && c.QPS > 0) {
    UNICORV_ASSIGN_OR_RETURN(c.RateLimiter, ::unicorv::client::util::flowcontrol::NewTokenBucketRateLimiterWithClock(
                                                c.QPS, c.Burst, c.Clock));
  }
  auto cs = std::make_shared<Clientset>();
  UNICORV_ASSIGN_OR_RETURN(cs->apiextensions_, typed::apiextensions::internalversion::ApiextensionsClient::NewForConfig(c));
  auto discovery = ::unicorv::client::discovery::NewDiscoveryClientForConfig(c);
  if (!discovery.ok()) {
    base::LogError("failed to create the DiscoveryClient: {}", discovery.status().message());
    return discovery.status();
  }
  cs->discovery_ = std::move(*discovery);
  return cs;
}

}  // namespace unicorv::extensions_server::client::clientset::internalclientset
