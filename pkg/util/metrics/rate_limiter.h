// A gauge per API client of how saturated its rate limiter is,
// "<owner>_rate_limiter_use", refreshed every 5 s.
//
// Thread safety: every operation may be called from any thread; one mutex
// guards the gauges and every update.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/metrics/metrics.h"
#include "base/mutex.h"
#include "base/status.h"
#include "machinery/util/clock/clock.h"
#include "machinery/util/wait/periodic.h"

namespace unicorv::pkg::util::metrics {

// What the gauge reads of a client's rate limiter.
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // 0 when every token is available, 1 when none is.
  virtual double Saturation() const = 0;
};

class RateLimiterMetrics {
 public:
  // REQUIRES: `registry` and `clk` outlive this object.
  RateLimiterMetrics(base::metrics::Registry& registry, machinery::util::clock::Clock& clk);
  // Stops the update tasks and waits for them.
  ~RateLimiterMetrics();
  RateLimiterMetrics(const RateLimiterMetrics&) = delete;
  RateLimiterMetrics& operator=(const RateLimiterMetrics&) = delete;

  // Registers the owner's gauge (a name the registry refuses is fatal) and
  // starts a task that sets it from `limiter` at once and again 5 s after
  // each update. An owner tracked already: the error "Metric for <owner>
  // already registered", logged, and no second task.
  base::Status Track(std::string_view owner, std::shared_ptr<const RateLimiter> limiter);

 private:
  struct Owner {
    std::shared_ptr<base::metrics::Gauge> gauge;
    std::shared_ptr<const RateLimiter> limiter;
  };
  // Stores and registers the owner's gauge; the error above for an owner
  // that has one.
  base::Status Register(std::string_view owner, std::shared_ptr<const RateLimiter> limiter);
  void Update(const std::string& owner);

  base::metrics::Registry& registry_;
  machinery::util::clock::Clock& clk_;
  base::Mutex mu_;
  std::map<std::string, Owner, std::less<>> owners_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<machinery::util::wait::Periodic>> tasks_ GUARDED_BY(mu_);
};

// Track() on the process-wide tracker: the default registry, the real clock,
// tasks for the life of the process.
base::Status RegisterMetricAndTrackRateLimiterUsage(std::string_view owner_name,
                                                    std::shared_ptr<const RateLimiter> rate_limiter);

}  // namespace unicorv::pkg::util::metrics
