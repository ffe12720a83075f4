/*
 * Builds the apiregistration group client and, around it, a clientset that adds discovery.
 * Clientset::NewForConfig settles the rate limiter first, on its own copy of the configuration,
 * and then passes that copy to both clients so that they draw on the same limiter. A step that
 * fails returns its error, and no partly filled clientset gets out.
 */
#include "aggregator/client/clientset/clientset.h"

#include "aggregator/apis/apiregistration/types.h"
#include "aggregator/client/clientset/scheme/scheme.h"
#include "base/log.h"
#include "client/util/flowcontrol/throttle.h"

namespace unicorv::aggregator::client::clientset {

namespace rest = ::unicorv::client::rest;

base::Result<std::shared_ptr<ApiregistrationClient>> ApiregistrationClient::NewForConfig(const rest::Config& config) {
  // Not registered when CORV_API_VERSIONS leaves the group out.
  UNICORV_ASSIGN_OR_RETURN(auto meta, scheme::Registry().Group(api::kGroupName));
  // The codec factory belongs to the scheme's process-wide globals, so this shared pointer gets a
  // deleter that does nothing; the default one would try to free an object it does not own.
  std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer> codecs(&scheme::Codecs(), [](const auto*) {});
  machinery::runtime::GroupVersion gv = meta.GroupVersion;
  // A version of this very group that the configuration names is kept.
  if (config.GroupVersion && config.GroupVersion->Group == gv.Group) gv = *config.GroupVersion;
  UNICORV_ASSIGN_OR_RETURN(auto c, typed::NewGroupRESTClientWith(config, gv, std::move(codecs)));
  return std::make_shared<ApiregistrationClient>(std::move(c), &scheme::ParameterCodec());
}

base::Result<std::shared_ptr<Clientset>> Clientset::NewForConfig(const rest::Config& config) {
  rest::Config c = config;
  // A limiter supplied by the caller wins over QPS and Burst. Without one, a QPS of zero or less
  // leaves the field empty here.
  if (!c.RateLimiter && c.QPS > 0) {
    UNICORV_ASSIGN_OR_RETURN(c.RateLimiter,
                             ::unicorv::client::util::flowcontrol::NewTokenBucketRateLimiterWithClock(c.QPS, c.Burst, c.Clock));
  }
  auto cs = std::make_shared<Clientset>();
  UNICORV_ASSIGN_OR_RETURN(cs->apiregistration_, ApiregistrationClient::NewForConfig(c));
  auto discovery = ::unicorv::client::discovery::NewDiscoveryClientForConfig(c);
  if (!discovery.ok()) {
    base::LogError("failed to create the DiscoveryClient: {}", discovery.status().message());
    return discovery.status();
  }
  cs->discovery_ = std::move(*discovery);
  return cs;
}

}  // namespace unicorv::aggregator::client::clientset
