/*
 * Builds the scheduler's three latency histograms together on first use, through an accessor or
 * Register, and hands out references to the shared objects. Observations can precede registration,
 * which only adds the same histograms to the default registry.
 */
#include "plugin/pkg/scheduler/metrics/metrics.h"

#include <mutex>

namespace unicorv::plugin::pkg::scheduler::metrics {

namespace m = ::unicorv::base::metrics;

namespace {

std::shared_ptr<m::Histogram> Make(const char* name, const char* help) {
  return m::NewHistogram({.Subsystem = "scheduler", .Name = name, .Help = help}, m::ExponentialBuckets(1000, 2, 15));
}

struct All {
  std::shared_ptr<m::Histogram> e2e = Make("e2e_scheduling_latency_microseconds",
                                           "E2e scheduling latency (scheduling algorithm + binding)");
  std::shared_ptr<m::Histogram> algorithm =
      Make("scheduling_algorithm_latency_microseconds", "Scheduling algorithm latency");
  std::shared_ptr<m::Histogram> binding = Make("binding_latency_microseconds", "Binding latency");
};

All& Get() {
  // Never deleted, so the references the accessors return stay valid until exit.
  static All* a = new All();
  return *a;
}

}  // namespace

m::Histogram& E2eSchedulingLatency() { return *Get().e2e; }
m::Histogram& SchedulingAlgorithmLatency() { return *Get().algorithm; }
m::Histogram& BindingLatency() { return *Get().binding; }

void Register() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has registered all three.
  std::call_once(once, [] {
    auto& r = m::DefaultRegistry();
    r.MustRegister(Get().e2e);
    r.MustRegister(Get().algorithm);
    r.MustRegister(Get().binding);
  });
}

double SinceInMicroseconds(const base::clock::PassiveClock& clock, base::clock::SteadyTime start) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.SteadyNow() - start).count();
  // Integer division drops the fraction before the conversion: 1999 ns gives 1.0, not 1.999.
  return static_cast<double>(ns / 1000);
}

}  // namespace unicorv::plugin::pkg::scheduler::metrics
