// The work queues' metrics in a metrics registry: each named queue exports
// "<name>_depth", "<name>_adds", "<name>_queue_latency",
// "<name>_work_duration" and "<name>_retries". A name registered already (a
// second queue of the same name) keeps counting into metrics that are not
// exported.
//
// Thread safety: the provider holds no state; its metrics may be used from
// any thread.
#pragma once

#include <memory>

#include "base/metrics/metrics.h"
#include "client/util/workqueue/metrics.h"

namespace unicorv::pkg::util::workqueue::prometheus {

// A provider registering into `registry`, which must outlive it.
std::shared_ptr<client::util::workqueue::MetricsProvider> NewProvider(base::metrics::Registry& registry);

// Makes the provider over the process-wide registry the work queues'
// provider. Call once at start-up, before any queue is made: a queue made
// earlier reports nothing.
void Install();

}  // namespace unicorv::pkg::util::workqueue::prometheus
