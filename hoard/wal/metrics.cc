/*
 * Creates the log's sync-latency histogram once, on first use, and returns the same one
 * afterwards; RegisterMetrics merely forces that first use.
 */
#include "hoard/wal/metrics.h"

namespace unicorv::hoard::wal {

namespace metrics = base::metrics;

metrics::Histogram& FsyncDurations() {
  static metrics::Histogram* h = [] {
    // Bucket bounds double from 1 ms up to 0.001 * 2^13 = 8.192 seconds.
    auto m = metrics::NewHistogram({.Namespace = "hoard",
                                    .Subsystem = "disk",
                                    .Name = "wal_fsync_duration_seconds",
                                    .Help = "The latency distributions of fsync called by wal."},
                                   metrics::ExponentialBuckets(0.001, 2, 14));
    metrics::DefaultRegistry().MustRegister(m);
    return m.get();  // the registry keeps it for the life of the process
  }();
  return *h;
}

void RegisterMetrics() { FsyncDurations(); }

}  // namespace unicorv::hoard::wal
