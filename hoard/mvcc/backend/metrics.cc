/*
 * Builds the commit histogram on first use and hands out that same one from then on.
 */
#include "hoard/mvcc/backend/metrics.h"

namespace unicorv::hoard::mvcc::backend {

namespace metrics = base::metrics;

metrics::Histogram& CommitDurations() {
  static metrics::Histogram* h = [] {
    // Bucket bounds double from 1 ms; the 14th is 0.001 * 2^13 = 8.192 s.
    auto m = metrics::NewHistogram({.Namespace = "hoard",
                                    .Subsystem = "disk",
                                    .Name = "backend_commit_duration_seconds",
                                    .Help = "The latency distributions of commit called by backend."},
                                   metrics::ExponentialBuckets(0.001, 2, 14));
    metrics::DefaultRegistry().MustRegister(m);
    return m.get();  // the registry keeps it for the life of the process
  }();
  return *h;
}

// Called for its side effect, so the metric is registered even before the first commit.
void RegisterMetrics() { CommitDurations(); }

}  // namespace unicorv::hoard::mvcc::backend
