// The rule sync's latency histogram, corvproxy_sync_proxy_rules_latency_microseconds.
#pragma once

#include <chrono>

namespace unicorv::pkg::proxy::iptables {

// Registers the histogram with the process's registry, once however often
// it is called.
void RegisterMetrics();
void ObserveSyncLatency(double microseconds);
// Whole microseconds of `d`, as a floating-point number.
double SinceInMicroseconds(std::chrono::nanoseconds d);

}  // namespace unicorv::pkg::proxy::iptables
