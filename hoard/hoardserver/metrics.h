// The store server's metrics (namespace "hoard", subsystem "server"),
// registered in the process-wide registry the first time Metrics() runs.
//
// Thread safety: the metrics may be updated from any thread.
#pragma once

#include <memory>

#include "base/metrics/metrics.h"

namespace unicorv::hoard::hoardserver {

struct ServerMetrics {
  std::shared_ptr<base::metrics::Gauge> has_leader;
  std::shared_ptr<base::metrics::Counter> leader_changes_seen_total;
  std::shared_ptr<base::metrics::Gauge> proposals_committed_total;
  std::shared_ptr<base::metrics::Gauge> proposals_applied_total;
  std::shared_ptr<base::metrics::Gauge> proposals_pending;
  std::shared_ptr<base::metrics::Counter> proposals_failed_total;
};

const ServerMetrics& Metrics();

}  // namespace unicorv::hoard::hoardserver
