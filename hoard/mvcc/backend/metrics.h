// The backend's metric in the process-wide registry: the histogram
// "hoard_disk_backend_commit_duration_seconds", one observation per commit
// of the batch transaction. Made and registered on first use;
// RegisterMetrics() does it at start-up.
#pragma once

#include "base/metrics/metrics.h"

namespace unicorv::hoard::mvcc::backend {

base::metrics::Histogram& CommitDurations();
void RegisterMetrics();

}  // namespace unicorv::hoard::mvcc::backend
