// The scheduler's three latency histograms (microseconds, subsystem
// "scheduler", buckets 1000 * 2^k for k = 0..14), registered once per
// process in the default registry.
#pragma once

#include <memory>

#include "base/clock/clock.h"
#include "base/metrics/metrics.h"

namespace unicorv::plugin::pkg::scheduler::metrics {

// Scheduling algorithm plus binding, for every pod that reaches binding.
base::metrics::Histogram& E2eSchedulingLatency();
// The algorithm call, every attempt.
base::metrics::Histogram& SchedulingAlgorithmLatency();
// Binding, for bindings that succeed.
base::metrics::Histogram& BindingLatency();

// Registers the three once, whatever the number of calls.
void Register();

// Whole microseconds since `start`, as a floating-point value.
double SinceInMicroseconds(const base::clock::PassiveClock& clock, base::clock::SteadyTime start);

}  // namespace unicorv::plugin::pkg::scheduler::metrics
