/*
 * Checks how the store's counters reach a metrics registry: first with a private StoreMetrics and
 * registry, where the whole text output can be compared, then through New, which registers the
 * shared counters with the default registry.
 */
#include "hoard/store/metrics.h"

#include <gtest/gtest.h>

#include "hoard/store/store.h"

namespace unicorv::hoard::store {
namespace {

// Sets some counters by hand and compares the full output, so a changed name, help text or order
// shows up. Counters left alone, such as the one for create, must still appear with 0.
TEST(StoreMetricsTest, ExpositionOfEveryCounterAndTheGauge) {
  // Declared before the registry, so that it outlives the collector registered there.
  StoreMetrics m;
  base::metrics::Registry reg;
  ASSERT_TRUE(reg.Register(NewStoreCollector(m)).ok());
  // The collector reads m when the text is made, so values set after the registration still
  // appear.
  m.reads_get = 3;
  m.writes_compare_and_swap = 2;
  m.writes_set = 1;
  m.expires = 4;
  m.watch_requests = 5;
  m.watchers = 6;
  EXPECT_EQ(reg.TextExposition(),
            "# HELP hoard_debugging_store_expires_total Total number of expired keys.\n"
            "# TYPE hoard_debugging_store_expires_total counter\n"
            "hoard_debugging_store_expires_total 4\n"
            "# HELP hoard_debugging_store_reads_total Total number of reads action by (get/getRecursive), local to "
            "this member.\n"
            "# TYPE hoard_debugging_store_reads_total counter\n"
            "hoard_debugging_store_reads_total{action=\"get\"} 3\n"
            "hoard_debugging_store_reads_total{action=\"getRecursive\"} 0\n"
            "# HELP hoard_debugging_store_watch_requests_total Total number of incoming watch requests (new or "
            "reestablished).\n"
            "# TYPE hoard_debugging_store_watch_requests_total counter\n"
            "hoard_debugging_store_watch_requests_total 5\n"
            "# HELP hoard_debugging_store_watchers Count of currently active watchers.\n"
            "# TYPE hoard_debugging_store_watchers gauge\n"
            "hoard_debugging_store_watchers 6\n"
            "# HELP hoard_debugging_store_writes_total Total number of writes (e.g. set/compareAndDelete) seen by "
            "this member.\n"
            "# TYPE hoard_debugging_store_writes_total counter\n"
            "hoard_debugging_store_writes_total{action=\"compareAndDelete\"} 0\n"
            "hoard_debugging_store_writes_total{action=\"compareAndSwap\"} 2\n"
            "hoard_debugging_store_writes_total{action=\"create\"} 0\n"
            "hoard_debugging_store_writes_total{action=\"delete\"} 0\n"
            "hoard_debugging_store_writes_total{action=\"set\"} 1\n"
            "hoard_debugging_store_writes_total{action=\"update\"} 0\n");

  // A reset starts the counters afresh; the live watcher count stays.
  reg.Reset();
  std::string text = reg.TextExposition();
  EXPECT_NE(text.find("hoard_debugging_store_expires_total 0\n"), std::string::npos);
  EXPECT_NE(text.find("hoard_debugging_store_reads_total{action=\"get\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("hoard_debugging_store_watchers 6\n"), std::string::npos);
}

// Other tests in the process may have counted into the same values, so this looks for names and
// labels and leaves the numbers open.
TEST(StoreMetricsTest, TheFirstStoreRegistersTheProcessWideCounters) {
  auto s = New({"/1"});
  (void)s->Get("/1", false, false);
  std::string text = base::metrics::DefaultRegistry().TextExposition();
  // Ends in the space before the number, to match whatever count follows.
  EXPECT_NE(text.find("hoard_debugging_store_reads_total{action=\"get\"} "), std::string::npos) << text;
  EXPECT_NE(text.find("# TYPE hoard_debugging_store_watchers gauge\n"), std::string::npos);
}

}  // namespace
}  // namespace unicorv::hoard::store
