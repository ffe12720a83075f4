/*
 * Builds the whole set from one copied configuration: the shared rate limiter is settled first,
 * then come the group clients and last the discovery client, and the first error ends it.
 */
#include "pkg/client/clientset_generated/internalclientset/clientset.h"

#include "base/log.h"
#include "client/util/flowcontrol/throttle.h"

namespace unicorv::pkg::client::clientset_generated::internalclientset {

namespace {

// T is deduced from out, which stays as it was on failure.
template <typename T>
base::Status Build(const ::unicorv::client::rest::Config& c, std::shared_ptr<T>& out) {
  auto r = T::NewForConfig(c);
  if (!r.ok()) return r.status();
  out = std::move(r).value();
  return base::OkStatus();
}

}  // namespace

base::Result<std::shared_ptr<Clientset>> Clientset::NewForConfig(const ::unicorv::client::rest::Config& config) {
  ::unicorv::client::rest::Config c = config;
  // Must precede the builds, as the clients take the limiter from c. A brought limiter wins over
  // QPS, and a rate of 0 or less makes none here.
  if (!c.RateLimiter && c.QPS > 0) {
    UNICORV_ASSIGN_OR_RETURN(c.RateLimiter, ::unicorv::client::util::flowcontrol::NewTokenBucketRateLimiterWithClock(c.QPS, c.Burst, c.Clock));
  }
  auto cs = std::make_shared<Clientset>();
// The first group that fails returns its error, and the partly filled set is released.
#define UNICORV_BUILD(Name, ns, Type) \
  if (base::Status s = Build(c, cs->Name##_); !s.ok()) return s;
  UNICORV_INTERNAL_GROUPS(UNICORV_BUILD)
#undef UNICORV_BUILD
  auto d = ::unicorv::client::discovery::NewDiscoveryClientForConfig(c);
  if (!d.ok()) {
    base::LogError("failed to create the DiscoveryClient: {}", d.status().message());
    return d.status();
  }
  cs->discovery_ = std::move(d).value();
  return cs;
}

}  // namespace unicorv::pkg::client::clientset_generated::internalclientset
