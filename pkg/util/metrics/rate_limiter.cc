/*
 * Keeps one gauge per owner and refreshes it from that owner's limiter with a periodic task. Track
 * first registers the gauge under the mutex, then starts the task, whose runs look the owner up
 * again by name in Update. The destructor takes the tasks out under the mutex but stops them after
 * releasing it.
 */
#include "pkg/util/metrics/rate_limiter.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/mutex.h"
#include "machinery/util/wait/periodic.h"

namespace unicorv::pkg::util::metrics {

namespace bm = base::metrics;
namespace wait = machinery::util::wait;

namespace {
constexpr auto kUpdatePeriod = std::chrono::seconds(5);
}  // namespace

RateLimiterMetrics::RateLimiterMetrics(bm::Registry& registry, machinery::util::clock::Clock& clk)
    : registry_(registry), clk_(clk) {}

// Update locks mu_, so waiting for a running task with mu_ held would deadlock. The tasks are
// moved to a local list first and stopped once the lock is gone.
RateLimiterMetrics::~RateLimiterMetrics() {
  std::vector<std::unique_ptr<wait::Periodic>> tasks;
  {
    base::MutexLock lock(mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // stops each and waits for a run under way
}

base::Status RateLimiterMetrics::Track(std::string_view owner, std::shared_ptr<const RateLimiter> limiter) {
  // Comes before the task is made: a duplicate owner returns here, and the first update finds its
  // entry in owners_.
  UNICORV_RETURN_IF_ERROR(Register(owner, std::move(limiter)));
  // The task keeps its own copy, since the caller's view may not outlive this call.
  std::string name(owner);
  base::MutexLock lock(mu_);
  tasks_.push_back(std::make_unique<wait::Periodic>([this, name] { Update(name); },
                                                   wait::Periodic::Options{.period = kUpdatePeriod}, clk_));
  return base::OkStatus();
}

base::Status RateLimiterMetrics::Register(std::string_view owner, std::shared_ptr<const RateLimiter> limiter) {
  base::MutexLock lock(mu_);
  // Tested before the registry is touched, so a repeated owner gets an error status rather than
  // reaching MustRegister.
  if (owners_.contains(owner)) {
    std::string msg = fmt::format("Metric for {} already registered", owner);
    base::LogError("{}", msg);
    return base::AlreadyExists(msg);
  }
  auto gauge = bm::NewGauge(
      {.Subsystem = std::string(owner),
       .Name = "rate_limiter_use",
       .Help = fmt::format("A metric measuring the saturation of the rate limiter for {}", owner)});
  owners_.emplace(std::string(owner), Owner{gauge, std::move(limiter)});
  registry_.MustRegister(gauge);
  return base::OkStatus();
}

void RateLimiterMetrics::Update(const std::string& owner) {
  base::MutexLock lock(mu_);
  auto it = owners_.find(owner);
  if (it == owners_.end()) return;
  it->second.gauge->Set(it->second.limiter->Saturation());
}

base::Status RegisterMetricAndTrackRateLimiterUsage(std::string_view owner_name,
                                                    std::shared_ptr<const RateLimiter> rate_limiter) {
  // Never destroyed: its tasks run for the life of the process.
  static auto* tracker = new RateLimiterMetrics(bm::DefaultRegistry(), machinery::util::clock::RealClock::Get());
  return tracker->Track(owner_name, std::move(rate_limiter));
}

}  // namespace unicorv::pkg::util::metrics
