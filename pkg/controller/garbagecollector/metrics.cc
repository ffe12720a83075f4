/*
 * Registers the collector's latency summaries and the rate-limiter gauges of its clients, each of
 * them once. A function-local static guards the summaries, and a flag per group version guards
 * each gauge. The map of flags does not change after construction, so it is searched without a
 * lock.
 */
#include "pkg/controller/garbagecollector/metrics.h"

#include <algorithm>

#include "base/metrics/metrics.h"
#include "pkg/controller/rate_limiter_metric.h"

namespace unicorv::pkg::controller::garbagecollector {

namespace m = ::unicorv::base::metrics;

void Register() {
  // Nothing observes them yet; they are exported without samples.
  static const bool registered = [] {
    for (auto [name, help] : std::initializer_list<std::pair<const char*, const char*>>{
             {"event_processing_latency_microseconds", "Time in microseconds of an event spend in the eventQueue"},
             {"dirty_processing_latency_microseconds", "Time in microseconds of an item spend in the dirtyQueue"},
             {"orphan_processing_latency_microseconds", "Time in microseconds of an item spend in the orphanQueue"}}) {
      (void)m::DefaultRegistry().Register(m::NewSummary({.Subsystem = "garbage_collector", .Name = name, .Help = help}));
    }
    return true;
  }();
  (void)registered;
}

RegisteredRateLimiter::RegisteredRateLimiter(const client::discovery::GVRSet& resources) {
  // Resources of the same group version share one flag, since try_emplace leaves an existing key
  // alone.
  for (const auto& r : resources) guards_.try_emplace({r.Group, r.Version}, std::make_unique<std::once_flag>());
}

void RegisteredRateLimiter::RegisterIfNotPresent(const std::string& group, const std::string& version,
                                                 const std::shared_ptr<client::util::flowcontrol::RateLimiter>& limiter,
                                                 const std::string& prefix) {
  auto it = guards_.find({group, version});
  // A group version that was not among the constructor's resources is passed over silently.
  if (it == guards_.end()) return;
  std::call_once(*it->second, [&] {
    std::string g = group;
    std::replace(g.begin(), g.end(), '.', ':');
    // With prefix "p", group "a.b" and version "v1" the name is "p_a:b_v1". The first call uses up
    // the flag, so a limiter given later for the same group version is ignored.
    RegisterRateLimiterMetric(prefix + "_" + g + "_" + version, limiter);
  });
}

}  // namespace unicorv::pkg::controller::garbagecollector
