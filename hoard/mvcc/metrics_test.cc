#include "hoard/mvcc/metrics.h"

#include <gtest/gtest.h>

#include "hoard/mvcc/kvstore.h"
#include "hoard/mvcc/watchable_store.h"

namespace unicorv::hoard::mvcc {
namespace {

using namespace std::chrono_literals;

// The metrics are process-wide, so each test compares against a reading
// taken at its start.
struct Reading {
  double range, put, del, txn, keys, streams, watchers, slow, events, pending;
  uint64_t index_pause, db_pause, db_total;

  static Reading Now() {
    MvccMetrics& m = Metrics();
    return {m.range.Value(),
            m.put.Value(),
            m.delete_.Value(),
            m.txn.Value(),
            m.keys.Value(),
            m.watch_streams.Value(),
            m.watchers.Value(),
            m.slow_watchers.Value(),
            m.events.Value(),
            m.pending_events.Value(),
            m.index_compaction_pause_ms.Snapshot().count,
            m.db_compaction_pause_ms.Snapshot().count,
            m.db_compaction_total_ms.Snapshot().count};
  }
};

class MvccMetricsTest : public ::testing::Test {
 protected:
  MvccMetricsTest() : env_(backend::NewMemEngineEnv()) {
    b_ = std::make_unique<backend::Backend>(env_, "db");
    lessor_ = lease::NewLessor(b_.get(), {});
  }

  std::shared_ptr<backend::EngineEnv> env_;
  std::unique_ptr<backend::Backend> b_;
  std::unique_ptr<lease::Lessor> lessor_;
};

TEST_F(MvccMetricsTest, OperationsKeysAndSize) {
  Store s(b_.get(), lessor_.get(), nullptr);
  Reading r0 = Reading::Now();
  s.Put("a", "1", 0);
  s.Put("b", "1", 0);
  s.Put("a", "2", 0);  // same key: no new key
  s.Range("a", std::nullopt, {});
  s.DeleteRange("b", std::nullopt);
  int64_t id = s.TxnBegin();
  ASSERT_TRUE(s.TxnPut(id, "c", "1", 0).ok());
  (void)s.TxnRange(id, "a", std::nullopt, {});
  ASSERT_TRUE(s.TxnDeleteRange(id, "zz", std::nullopt).ok());
  EXPECT_FALSE(s.TxnEnd(id + 1).ok());  // mismatch: nothing ends, nothing counts
  ASSERT_TRUE(s.TxnEnd(id).ok());

  Reading r = Reading::Now();
  // Operations inside a transaction count only as the transaction.
  EXPECT_EQ(r.put - r0.put, 3);
  EXPECT_EQ(r.range - r0.range, 1);
  EXPECT_EQ(r.del - r0.del, 1);
  EXPECT_EQ(r.txn - r0.txn, 1);
  EXPECT_EQ(r.keys - r0.keys, 2);  // "a" and "c"; "b" was deleted
  EXPECT_EQ(Metrics().db_total_size.Value(), static_cast<double>(b_->Size()));

  s.Put("b", "again", 0);  // a deleted key comes back
  EXPECT_EQ(Reading::Now().keys - r0.keys, 3);

  // Rebuilding from a backend replaces the index's keys instead of adding.
  ASSERT_TRUE(s.Restore(b_.get()).ok());
  EXPECT_EQ(Reading::Now().keys - r0.keys, 3);
}

TEST_F(MvccMetricsTest, CompactionPausesAndTotalAreTimed) {
  // Batches of 3 records: 6 removable records take three batches, two of
  // which pause before the next.
  Store s(b_.get(), lessor_.get(), nullptr, StoreOptions{0ms, 3});
  for (int i = 0; i < 7; ++i) s.Put("k", std::to_string(i), 0);
  Reading r0 = Reading::Now();
  auto [done, st] = s.Compact(8);
  ASSERT_TRUE(st.ok());
  done->Wait();
  Reading r = Reading::Now();
  EXPECT_EQ(r.index_pause - r0.index_pause, 1u);
  EXPECT_EQ(r.db_pause - r0.db_pause, 2u);
  EXPECT_EQ(r.db_total - r0.db_total, 1u);
  // A refused compaction is not timed.
  EXPECT_FALSE(s.Compact(2).second.ok());
  EXPECT_EQ(Reading::Now().index_pause - r0.index_pause, 1u);
}

class WatchMetricsTest : public MvccMetricsTest {
 protected:
  WatchMetricsTest() {
    WatchableOptions o;
    o.run_sync_loop = false;  // tests run sync passes themselves
    s_ = std::make_unique<WatchableStore>(b_.get(), lessor_.get(), nullptr, o);
  }
  ~WatchMetricsTest() override { s_.reset(); }

  std::unique_ptr<WatchableStore> s_;
};

TEST_F(WatchMetricsTest, StreamsWatchersAndPendingEvents) {
  s_->Put("k", "0", 0);  // rev 2
  Reading r0 = Reading::Now();
  auto ws = s_->NewWatchStream();
  EXPECT_EQ(Reading::Now().streams - r0.streams, 1);

  WatchID synced = ws->Watch("k", std::nullopt, 0);
  WatchID lagging = ws->Watch("k", std::nullopt, 2);  // behind: unsynced, slow
  // Drops every event: what it filters out was never pending.
  ws->Watch("k", std::nullopt, 0, {[](const mvccpb::Event&) { return true; }});
  Reading r = Reading::Now();
  EXPECT_EQ(r.watchers - r0.watchers, 3);
  EXPECT_EQ(r.slow - r0.slow, 1);

  s_->SyncWatchersForTest();  // the lagging one gets rev 2 and is synced
  r = Reading::Now();
  EXPECT_EQ(r.slow - r0.slow, 0);
  EXPECT_EQ(r.pending - r0.pending, 1);

  s_->Put("k", "1", 0);  // one event to each of the two unfiltered watchers
  EXPECT_EQ(Reading::Now().pending - r0.pending, 3);
  ReportEventReceived(3);
  r = Reading::Now();
  EXPECT_EQ(r.pending - r0.pending, 0);
  EXPECT_EQ(r.events - r0.events, 3);
  // Events the service will never send leave the gauge but were not sent.
  s_->Put("k", "2", 0);
  EXPECT_EQ(Reading::Now().pending - r0.pending, 2);
  ReportEventsDropped(2);
  r = Reading::Now();
  EXPECT_EQ(r.pending - r0.pending, 0);
  EXPECT_EQ(r.events - r0.events, 3);

  ASSERT_TRUE(ws->Cancel(lagging).ok());
  EXPECT_EQ(Reading::Now().watchers - r0.watchers, 2);
  (void)synced;
  ws->Close();
  r = Reading::Now();
  EXPECT_EQ(r.watchers - r0.watchers, 0);
  EXPECT_EQ(r.streams - r0.streams, 0);
  EXPECT_EQ(r.slow - r0.slow, 0);
}

TEST_F(WatchMetricsTest, VictimsAreSlowUntilCancelledOrMovedBack) {
  auto ws = s_->NewWatchStream();
  WatchID w = ws->Watch("k", std::nullopt, 0);
  Reading r0 = Reading::Now();
  for (size_t i = 0; i <= kChanBufLen; ++i) s_->Put("k", "v", 0);  // the last one finds the channel full
  ASSERT_EQ(s_->VictimCountForTest(), 1);
  EXPECT_EQ(Reading::Now().slow - r0.slow, 1);
  EXPECT_EQ(Reading::Now().pending - r0.pending, static_cast<double>(kChanBufLen));
  ASSERT_TRUE(ws->Cancel(w).ok());
  EXPECT_EQ(Reading::Now().slow - r0.slow, 0);
}

// A watcher told of the compaction has left syncing, and so the count of
// slow ones.
TEST_F(WatchMetricsTest, ACompactedWatcherIsNoLongerSlow) {
  s_->Put("k", "1", 0);  // 2
  s_->Put("k", "2", 0);  // 3
  auto [done, st] = s_->Compact(3);
  ASSERT_TRUE(st.ok());
  done->Wait();
  auto ws = s_->NewWatchStream();
  Reading r0 = Reading::Now();
  ws->Watch("k", std::nullopt, 2);
  EXPECT_EQ(Reading::Now().slow - r0.slow, 1);
  s_->SyncWatchersForTest();
  ASSERT_EQ(ws->Chan().TryRecv()->compact_revision, 3);
  // The pass sets the count outright: this store has no slow watcher left.
  EXPECT_EQ(Metrics().slow_watchers.Value(), 0);
}

}  // namespace
}  // namespace unicorv::hoard::mvcc
