/*
 * Builds every group client, in the order of UNICORV_CLIENTSET_GROUPS, and then the discovery
 * client from one copy of the configuration; the first failure ends the build and its status is
 * returned in place of a set.
 */
#include "client/corvane/clientset.h"

#include "base/log.h"
#include "client/util/flowcontrol/throttle.h"

namespace unicorv::client::corvane {

namespace {

template <typename T>
base::Status Build(const rest::Config& c, std::shared_ptr<T>& out) {
  auto r = T::NewForConfig(c);
  if (!r.ok()) return r.status();
  out = std::move(r).value();
  return base::OkStatus();
}

}  // namespace

base::Result<std::shared_ptr<Clientset>> Clientset::NewForConfig(const rest::Config& config) {
  rest::Config c = config;
  // The limiter is put in the copy before the first client is built, so they all receive the same
  // pointer.
  if (!c.RateLimiter && c.QPS > 0) {
    UNICORV_ASSIGN_OR_RETURN(c.RateLimiter, util::flowcontrol::NewTokenBucketRateLimiterWithClock(c.QPS, c.Burst, c.Clock));
  }
  auto cs = std::make_shared<Clientset>();
#define UNICORV_BUILD(Name, ns, Type) \
  if (base::Status s = Build(c, cs->Name##_); !s.ok()) return s;
  UNICORV_CLIENTSET_GROUPS(UNICORV_BUILD)
#undef UNICORV_BUILD
  auto d = discovery::NewDiscoveryClientForConfig(c);
  if (!d.ok()) {
    base::LogError("failed to create the DiscoveryClient: {}", d.status().message());
    return d.status();
  }
  cs->discovery_ = std::move(d).value();
  return cs;
}

}  // namespace unicorv::client::corvane
