/*
 * Builds the key space's collectors once, registers them and serves them as references in one
 * shared struct. The first call of Metrics() runs Make(), which passes each collector through
 * Keep() to register it and obtain the reference it stores. The Report functions settle the event
 * metrics through that same struct.
 */
#include "hoard/mvcc/metrics.h"

#include <string>

namespace unicorv::hoard::mvcc {

namespace metrics = base::metrics;

namespace {

metrics::Opts Named(std::string name, std::string help) {
  return {.Namespace = "hoard_debugging", .Subsystem = "mvcc", .Name = std::move(name), .Help = std::move(help)};
}

// Registers `m` in the default registry; the registry keeps it alive.
template <typename M>
M& Keep(std::shared_ptr<M> m) {
  // Must come before the return: `m` is this function's own pointer, so after it only the
  // registry's share keeps the returned reference valid.
  metrics::DefaultRegistry().MustRegister(m);
  return *m;
}

MvccMetrics* Make() {
  using metrics::ExponentialBuckets;
  // Reference members cannot be left unset, and designators must follow the declaration order of
  // MvccMetrics, so a new metric goes in at the same place in both.
  return new MvccMetrics{
      .range = Keep(metrics::NewCounter(Named("range_total", "Total number of ranges seen by this member."))),
      .put = Keep(metrics::NewCounter(Named("put_total", "Total number of puts seen by this member."))),
      .delete_ = Keep(metrics::NewCounter(Named("delete_total", "Total number of deletes seen by this member."))),
      .txn = Keep(metrics::NewCounter(Named("txn_total", "Total number of txns seen by this member."))),
      .keys = Keep(metrics::NewGauge(Named("keys_total", "Total number of keys."))),
      .watch_streams = Keep(metrics::NewGauge(Named("watch_stream_total", "Total number of watch streams."))),
      .watchers = Keep(metrics::NewGauge(Named("watcher_total", "Total number of watchers."))),
      .slow_watchers =
          Keep(metrics::NewGauge(Named("slow_watcher_total", "Total number of unsynced slow watchers."))),
      .events = Keep(metrics::NewCounter(Named("events_total", "Total number of events sent by this member."))),
      .pending_events =
          Keep(metrics::NewGauge(Named("pending_events_total", "Total number of pending events to be sent."))),
      .index_compaction_pause_ms = Keep(metrics::NewHistogram(
          Named("index_compaction_pause_duration_milliseconds",
                "Bucketed histogram of index compaction pause duration."),
          ExponentialBuckets(0.5, 2, 12))),
      .db_compaction_pause_ms = Keep(metrics::NewHistogram(
          Named("db_compaction_pause_duration_milliseconds", "Bucketed histogram of db compaction pause duration."),
          ExponentialBuckets(1, 2, 13))),
      .db_compaction_total_ms = Keep(metrics::NewHistogram(
          Named("db_compaction_total_duration_milliseconds", "Bucketed histogram of db compaction total duration."),
          ExponentialBuckets(100, 2, 14))),
      .db_total_size =
          Keep(metrics::NewGauge(Named("db_total_size_in_bytes", "Total size of the underlying database in bytes."))),
  };
}

}  // namespace

MvccMetrics& Metrics() {
  // Concurrent first callers wait for one Make(), so nothing is registered twice. The struct is
  // never deleted, which keeps it usable by destructors that run late in shutdown.
  static MvccMetrics* m = Make();
  return *m;
}

void RegisterMetrics() { Metrics(); }

void ReportEventReceived(int n) {
  MvccMetrics& m = Metrics();
  // With 3 pending and 10 sent, n = 3 leaves 0 and 13. The two updates are separate, so a reading
  // between them finds the events in neither.
  m.pending_events.Sub(n);
  m.events.Add(n);
}

void ReportEventsDropped(int n) { Metrics().pending_events.Sub(n); }

}  // namespace unicorv::hoard::mvcc
