/*
 * Keeps one process-wide set of hoard cache counters and latency summaries, fed by small free
 * functions. Callers note a steady-clock time before the work and pass it in afterwards; the
 * elapsed time is taken at the moment of the recording call. The set is built on first use, so
 * recording works before Register has run, and Register hands those same objects to the default
 * registry.
 */
#include "server/storage/hoard/metrics.h"

#include <chrono>

#include "base/metrics/metrics.h"

namespace unicorv::server::storage::hoard::metrics {

namespace m = ::unicorv::base::metrics;

namespace {

struct Metrics {
  std::shared_ptr<m::Counter> hits = m::NewCounter({.Name = "hoard_helper_cache_hit_count",
                                                    .Help = "Counter of hoard helper cache hits."});
  std::shared_ptr<m::Counter> misses = m::NewCounter({.Name = "hoard_helper_cache_miss_count",
                                                      .Help = "Counter of hoard helper cache miss."});
  std::shared_ptr<m::Counter> entries = m::NewCounter(
      {.Name = "hoard_helper_cache_entry_count",
       .Help = "Counter of hoard helper cache entries. This can be different from hoard_helper_cache_miss_count "
               "because two concurrent threads can miss the cache and generate the same entry twice."});
  std::shared_ptr<m::Summary> get_cache = m::NewSummary(
      {.Name = "hoard_request_cache_get_latencies_summary",
       .Help = "Latency in microseconds of getting an object from hoard cache"});
  std::shared_ptr<m::Summary> add_cache = m::NewSummary(
      {.Name = "hoard_request_cache_add_latencies_summary",
       .Help = "Latency in microseconds of adding an object to hoard cache"});
  std::shared_ptr<m::SummaryVec> requests = m::NewSummaryVec(
      {.Name = "hoard_request_latencies_summary",
       .Help = "Hoard request latency summary in microseconds for each operation and object type."},
      {"operation", "type"});
};

// The static local is built once even when threads race to it, and is never deleted, so code
// running during static destruction can still record.
Metrics& M() {
  static Metrics* metrics = new Metrics;
  return *metrics;
}

// Integer division drops the fraction before the conversion to double: 1999 ns is observed as 1,
// and 999 ns as 0.
double Micros(base::clock::SteadyTime start) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(base::clock::RealClock::Get().SteadyNow() - start);
  return static_cast<double>(ns.count() / 1000);
}

}  // namespace

void Register() {
  // The initializer of a static local runs once; concurrent callers wait for it to finish, so no
  // metric is offered to the registry twice from here.
  static const bool registered = [] {
    Metrics& x = M();
    auto& r = m::DefaultRegistry();
    for (std::shared_ptr<m::Collector> c : std::initializer_list<std::shared_ptr<m::Collector>>{
             x.hits, x.misses, x.entries, x.add_cache, x.get_cache, x.requests}) {
      (void)r.Register(c);
    }
    return true;
  }();
  (void)registered;
}

void RecordHoardRequestLatency(const std::string& verb, const std::string& resource, base::clock::SteadyTime start) {
  // Values match labels by position: verb fills "operation" and resource fills "type", so this
  // order must follow the declaration's.
  M().requests->WithLabelValues({verb, resource})->Observe(Micros(start));
}
void ObserveGetCache(base::clock::SteadyTime start) { M().get_cache->Observe(Micros(start)); }
void ObserveAddCache(base::clock::SteadyTime start) { M().add_cache->Observe(Micros(start)); }
void ObserveCacheHit() { M().hits->Inc(); }
void ObserveCacheMiss() { M().misses->Inc(); }
void ObserveNewEntry() { M().entries->Inc(); }

void Reset() {
  M().hits->Reset();
  M().misses->Reset();
  M().entries->Reset();
  // The request summary starts with no series at all, not zeroed ones.
  M().requests->Clear();
}

double CacheHits() { return M().hits->Value(); }
double CacheMisses() { return M().misses->Value(); }
double CacheEntries() { return M().entries->Value(); }

}  // namespace unicorv::server::storage::hoard::metrics
