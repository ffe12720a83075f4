// Process-wide counters of the v2 key tree ("hoard_debugging" / "store"):
// reads_total and writes_total by action, expires_total,
// watch_requests_total and the watchers gauge. Every store of the process
// counts into the same values; the first call of Metrics() registers a
// collector that reads them into the process-wide metrics registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/metrics/metrics.h"

namespace unicorv::hoard::store {

struct StoreMetrics {
  std::atomic<uint64_t> reads_get{0};
  std::atomic<uint64_t> reads_get_recursive{0};
  std::atomic<uint64_t> writes_set{0};
  std::atomic<uint64_t> writes_create{0};
  std::atomic<uint64_t> writes_update{0};
  std::atomic<uint64_t> writes_delete{0};
  std::atomic<uint64_t> writes_compare_and_swap{0};
  std::atomic<uint64_t> writes_compare_and_delete{0};
  std::atomic<uint64_t> expires{0};
  std::atomic<uint64_t> watch_requests{0};
  std::atomic<int64_t> watchers{0};
};

StoreMetrics& Metrics();

// A collector that reads `m` at every gathering ("hoard_debugging_store_*").
// Its Reset zeroes the counters; the watchers gauge is a live count and
// stays. REQUIRES: `m` outlives the collector.
std::shared_ptr<base::metrics::Collector> NewStoreCollector(StoreMetrics& m);

}  // namespace unicorv::hoard::store
