// The log's metric in the process-wide registry: the histogram
// "hoard_disk_wal_fsync_duration_seconds" of every data sync. It is made and
// registered the first time it is used; Create and Open call
// RegisterMetrics(), so the exposition lists it before the first sync.
#pragma once

#include "base/metrics/metrics.h"

namespace unicorv::hoard::wal {

base::metrics::Histogram& FsyncDurations();
void RegisterMetrics();

}  // namespace unicorv::hoard::wal
