// The version-2 helper's metrics: request latencies per operation and type,
// and the decoded-object cache's hits, misses, entries and latencies.
// Latencies in microseconds.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string>

#include "base/clock/clock.h"

namespace unicorv::server::storage::hoard::metrics {

// Registers the six metrics with the process-wide registry; later calls do
// nothing.
void Register();
void RecordHoardRequestLatency(const std::string& verb, const std::string& resource, base::clock::SteadyTime start);
void ObserveGetCache(base::clock::SteadyTime start);
void ObserveAddCache(base::clock::SteadyTime start);
void ObserveCacheHit();
void ObserveCacheMiss();
void ObserveNewEntry();
// The three counters back to 0 and every request-latency series removed;
// the cache latency summaries keep their data.
void Reset();

// The counters' values, for tests.
double CacheHits();
double CacheMisses();
double CacheEntries();

}  // namespace unicorv::server::storage::hoard::metrics
