// The key space's metrics in the process-wide registry, all named
// "hoard_debugging_mvcc_<name>": operation counters, key and watcher gauges,
// the event counters and the compaction histograms. Made and registered
// together on first use; RegisterMetrics() does it at start-up.
#pragma once

#include "base/metrics/metrics.h"

namespace unicorv::hoard::mvcc {

struct MvccMetrics {
  base::metrics::Counter& range;     // Range outside a transaction
  base::metrics::Counter& put;       // Put outside a transaction
  base::metrics::Counter& delete_;   // DeleteRange outside a transaction
  base::metrics::Counter& txn;       // successful TxnEnd
  base::metrics::Gauge& keys;        // live keys of the index
  base::metrics::Gauge& watch_streams;
  base::metrics::Gauge& watchers;
  base::metrics::Gauge& slow_watchers;  // unsynced and victim watchers
  base::metrics::Counter& events;       // events sent to clients
  base::metrics::Gauge& pending_events;  // delivered to streams, not yet sent
  base::metrics::Histogram& index_compaction_pause_ms;
  base::metrics::Histogram& db_compaction_pause_ms;
  base::metrics::Histogram& db_compaction_total_ms;
  base::metrics::Gauge& db_total_size;
};

MvccMetrics& Metrics();
void RegisterMetrics();

// The watch service has sent `n` events to a client: they move from the
// pending gauge to the sent counter.
void ReportEventReceived(int n);
// The watch service will never send `n` pending events (a cancelled watch's,
// a broken or ended call's): they leave the pending gauge uncounted as sent.
void ReportEventsDropped(int n);

}  // namespace unicorv::hoard::mvcc
