/*
 * Keeps one process-wide latency histogram, built on first use, which registration and observation
 * both reach through SyncLatency.
 */
#include "pkg/proxy/iptables/metrics.h"

#include <mutex>

#include "base/metrics/metrics.h"

namespace unicorv::pkg::proxy::iptables {
namespace {

std::shared_ptr<base::metrics::Histogram>& SyncLatency() {
  // The pointer is never freed, so an observation late in process exit still finds the histogram.
  static auto* h = new std::shared_ptr<base::metrics::Histogram>(base::metrics::NewHistogram(
      {.Subsystem = "corvproxy", .Name = "sync_proxy_rules_latency_microseconds", .Help = "SyncProxyRules latency"},
      base::metrics::ExponentialBuckets(1000, 2, 15)));
  return *h;
}

}  // namespace

void RegisterMetrics() {
  static std::once_flag once;
  std::call_once(once, [] { (void)base::metrics::DefaultRegistry().Register(SyncLatency()); });
}

void ObserveSyncLatency(double us) { SyncLatency()->Observe(us); }

// Integer division drops the remainder: 1999 ns gives 1.0.
double SinceInMicroseconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count() / 1000); }

}  // namespace unicorv::pkg::proxy::iptables
