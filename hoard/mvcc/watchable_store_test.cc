#include "hoard/mvcc/watchable_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <random>

#include "base/stop.h"
#include "hoard/mvcc/death_test_util.h"
#include "hoard/mvcc/metrics.h"

namespace unicorv::hoard::mvcc {
namespace {

using namespace std::chrono_literals;
using mvccpb::Event;

// "P a 2" / "D a 4": one event as text.
std::string Ev(const Event& e) {
  return fmt::format("{} {} {}", e.type() == Event::DELETE ? "D" : "P", e.kv().key(),
                     e.kv().mod_revision());
}
std::vector<std::string> Evs(const WatchResponse& r) {
  std::vector<std::string> out;
  for (const auto& e : r.events) out.push_back(Ev(e));
  return out;
}

class WatchableTest : public ::testing::Test {
 protected:
  WatchableTest() : env_(backend::NewMemEngineEnv()) {
    b_ = std::make_unique<backend::Backend>(env_, "db");
    lessor_ = lease::NewLessor(b_.get(), {});
    WatchableOptions o;
    o.run_sync_loop = false;  // tests run sync passes themselves
    s_ = std::make_unique<WatchableStore>(b_.get(), lessor_.get(), nullptr, o);
    ws_ = s_->NewWatchStream();
  }
  ~WatchableTest() override {
    ws_.reset();
    s_.reset();
  }
  // The next response, which the test knows is there already.
  WatchResponse Next() {
    auto r = ws_->Chan().RecvFor(10s);
    EXPECT_TRUE(r.has_value());
    return r.value_or(WatchResponse{});
  }
  bool Empty() { return ws_->Chan().Size() == 0; }
  // Another store's state on backend `name`: what `write` made, saved.
  std::unique_ptr<backend::Backend> OtherState(const std::string& name,
                                               const std::function<void(WatchableStore&)>& write) {
    auto b = std::make_unique<backend::Backend>(env_, name);
    auto l = lease::NewLessor(b.get(), {});
    WatchableOptions o;
    o.run_sync_loop = false;
    WatchableStore other(b.get(), l.get(), nullptr, o);
    write(other);
    other.Commit();
    EXPECT_TRUE(other.Close().ok());
    return b;
  }

  std::shared_ptr<backend::EngineEnv> env_;
  std::unique_ptr<backend::Backend> b_;
  std::unique_ptr<lease::Lessor> lessor_;
  std::unique_ptr<WatchableStore> s_;
  std::unique_ptr<WatchStream> ws_;
};

TEST_F(WatchableTest, StreamIdsAndRanges) {
  EXPECT_EQ(ws_->Watch("a", std::string_view("a"), 0), -1);
  EXPECT_EQ(ws_->Watch("b", std::string_view("a"), 0), -1);
  EXPECT_EQ(ws_->Watch("a", std::nullopt, 0), 0);  // a refused watch used no ID
  EXPECT_EQ(ws_->Watch("a", std::nullopt, 0), 1);
  EXPECT_EQ(ws_->Watch("a", std::string_view("c"), 0), 2);
  EXPECT_EQ(ws_->Watch("b", std::string_view(""), 0), 3);
  // Drops every PUT.
  EXPECT_EQ(ws_->Watch("a", std::nullopt, 0, {[](const Event& e) { return e.type() == Event::PUT; }}), 4);

  s_->Put("a", "1", 0);  // 0, 1, 2 (not 3, not 4)
  s_->Put("c", "1", 0);  // 3 only
  std::map<WatchID, std::vector<std::string>> got;
  for (int i = 0; i < 4; ++i) {
    auto r = Next();
    got[r.watch_id] = Evs(r);
  }
  EXPECT_TRUE(Empty());
  EXPECT_EQ(got[0], (std::vector<std::string>{"P a 2"}));
  EXPECT_EQ(got[2], (std::vector<std::string>{"P a 2"}));
  EXPECT_EQ(got[3], (std::vector<std::string>{"P c 3"}));

  EXPECT_TRUE(ws_->Cancel(1).ok());
  EXPECT_EQ(ws_->Cancel(1), ErrWatcherNotFound());
  s_->Put("a", "2", 0);
  std::set<WatchID> ids = {Next().watch_id, Next().watch_id};
  EXPECT_EQ(ids, (std::set<WatchID>{0, 2}));
  EXPECT_TRUE(Empty());

  ws_->Close();
  EXPECT_EQ(ws_->Watch("a", std::nullopt, 0), -1);
  EXPECT_EQ(ws_->Cancel(0), ErrWatcherNotFound());
  EXPECT_FALSE(ws_->Chan().Recv().has_value());
}

TEST_F(WatchableTest, StartRevisions) {
  s_->Put("k", "1", 0);  // 2
  s_->Put("k", "2", 0);  // 3
  WatchID at_cur = ws_->Watch("k", std::nullopt, 3);
  WatchID future = ws_->Watch("k", std::nullopt, 5);
  s_->SyncWatchersForTest();
  auto r = Next();
  EXPECT_EQ(r.watch_id, at_cur);
  EXPECT_EQ(Evs(r), (std::vector<std::string>{"P k 3"}));
  EXPECT_EQ(r.revision, 3);
  s_->Put("k", "3", 0);  // 4: the caught-up watcher is synced now
  EXPECT_EQ(Next().watch_id, at_cur);
  EXPECT_TRUE(Empty());
  s_->Put("k", "4", 0);  // 5
  std::set<WatchID> ids = {Next().watch_id, Next().watch_id};
  EXPECT_EQ(ids, (std::set<WatchID>{at_cur, future}));
}

// A catch-up that reads a record that does not decode ends the process with
// what in it is malformed.
TEST_F(WatchableTest, UndecodableRecordInACatchUpIsFatalWithTheReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  s_->Put("k", "1", 0);  // 2
  auto& tx = b_->batch_tx();
  tx.Lock();
  tx.UnsafePut(kKeyBucket, RevisionToBytes({2, 0}), std::string("\x0a\x05" "ab", 4));
  tx.Unlock();
  ws_->Watch("k", std::nullopt, 2);
  UNICORV_EXPECT_FATAL(s_->SyncWatchersForTest(),
                       "cannot unmarshal event: proto: KeyValue: unexpected end of data");
}

TEST_F(WatchableTest, DeletesAndTransactionsGiveOneResponse) {
  s_->Put("a", "1", 0);
  s_->Put("b", "1", 0);
  s_->Put("c", "1", 0);  // 4
  WatchID all = ws_->Watch("a", std::string_view(""), 0);
  WatchID one = ws_->Watch("b", std::nullopt, 0);
  s_->DeleteRange("a", std::string_view("d"));  // 5
  std::map<WatchID, std::vector<std::string>> got;
  for (int i = 0; i < 2; ++i) {
    auto r = Next();
    got[r.watch_id] = Evs(r);
  }
  EXPECT_EQ(got[all], (std::vector<std::string>{"D a 5", "D b 5", "D c 5"}));
  EXPECT_EQ(got[one], (std::vector<std::string>{"D b 5"}));
  s_->DeleteRange("x", std::nullopt);
  EXPECT_TRUE(Empty());

  s_->Put("z", "1", 0);  // 6
  EXPECT_EQ(Next().watch_id, all);
  int64_t id = s_->TxnBegin();
  ASSERT_TRUE(s_->TxnPut(id, "y", "1", 0).ok());
  ASSERT_TRUE(s_->TxnDeleteRange(id, "z", std::nullopt).ok());
  EXPECT_EQ(s_->TxnEnd(id + 1), ErrTxnIDMismatch());  // still open
  ASSERT_TRUE(s_->TxnEnd(id).ok());
  EXPECT_EQ(s_->TxnEnd(id), ErrTxnIDMismatch());  // ended: its locks are gone
  auto r = Next();
  EXPECT_EQ(Evs(r), (std::vector<std::string>{"P y 7", "D z 7"}));
  EXPECT_TRUE(Empty());
}

TEST_F(WatchableTest, LaggingWatcherCatchesUpInBatchesOfThousandRevisions) {
  for (int i = 0; i < 2500; ++i) s_->Put("k", "v", 0);  // revisions 2..2501
  WatchID w = ws_->Watch("k", std::nullopt, 2);
  std::vector<size_t> sizes;
  for (int pass = 0; pass < 3; ++pass) {
    s_->SyncWatchersForTest();
    auto r = Next();
    EXPECT_EQ(r.watch_id, w);
    EXPECT_EQ(r.revision, 2501);
    sizes.push_back(r.events.size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  s_->Put("k", "v", 0);
  EXPECT_EQ(Next().events[0].kv().mod_revision(), 2502);  // synced now
}

// A pass reads no further than one batch can carry, so a watcher whose key
// is written rarely among many other writes gets its events a batch of
// revisions at a time, in order, none lost, and is synced only once the
// read reaches the store's newest revision. A watcher starting past what a
// pass read keeps its own start.
TEST_F(WatchableTest, APassReadsOneBatchOfRevisionsAndEachWatcherKeepsItsStart) {
  const std::set<int64_t> at_k = {10, 1500, 1800, 2400};
  for (int64_t rev = 2; rev <= 2501; ++rev) s_->Put(at_k.count(rev) ? "k" : "other", "v", 0);
  WatchID early = ws_->Watch("k", std::nullopt, 2);
  WatchID late = ws_->Watch("k", std::nullopt, 1800);
  std::map<WatchID, std::vector<std::vector<std::string>>> got;
  for (int pass = 0; pass < 3; ++pass) {
    s_->SyncWatchersForTest();
    while (auto r = ws_->Chan().TryRecv()) {
      EXPECT_EQ(r->revision, 2501);
      got[r->watch_id].push_back(Evs(*r));
    }
  }
  using Batches = std::vector<std::vector<std::string>>;
  // Revisions 2-1001, 1002-2001, 2002-2501: one response a read that held one.
  EXPECT_EQ(got[early], (Batches{{"P k 10"}, {"P k 1500", "P k 1800"}, {"P k 2400"}}));
  EXPECT_EQ(got[late], (Batches{{"P k 1800"}, {"P k 2400"}}));
  s_->SyncWatchersForTest();
  EXPECT_TRUE(Empty());
  s_->Put("k", "v", 0);  // 2502: both synced, told at once
  std::set<WatchID> told;
  for (int i = 0; i < 2; ++i) {
    auto r = Next();
    EXPECT_EQ(Evs(r), (std::vector<std::string>{"P k 2502"}));
    told.insert(r.watch_id);
  }
  EXPECT_EQ(told, (std::set<WatchID>{early, late}));
}

TEST_F(WatchableTest, WatchAtOrBelowCompactionIsToldSo) {
  s_->Put("k", "1", 0);                 // 2
  s_->DeleteRange("k", std::nullopt);   // 3
  s_->Put("j", "1", 0);                 // 4
  auto [done, st] = s_->Compact(3);
  ASSERT_TRUE(st.ok());
  done->Wait();
  // Starting at the compaction revision would miss the deletion at 3, whose
  // record compaction removed.
  WatchID at = ws_->Watch("k", std::nullopt, 3);
  WatchID below = ws_->Watch("k", std::nullopt, 2);
  WatchID after = ws_->Watch("j", std::nullopt, 4);
  s_->SyncWatchersForTest();
  std::map<WatchID, WatchResponse> got;
  for (int i = 0; i < 3; ++i) {
    auto r = Next();
    got[r.watch_id] = r;
  }
  for (WatchID id : {at, below}) {
    EXPECT_EQ(got[id].compact_revision, 3);
    EXPECT_TRUE(got[id].events.empty());
    EXPECT_EQ(got[id].revision, 0);
  }
  EXPECT_EQ(Evs(got[after]), (std::vector<std::string>{"P j 4"}));
  s_->Put("k", "2", 0);
  s_->SyncWatchersForTest();
  EXPECT_TRUE(Empty());  // compacted watchers get nothing more

  // With more than one pass' worth of unsynced watchers.
  auto many = s_->NewWatchStream();
  for (int i = 0; i < 600; ++i) many->Watch("k", std::nullopt, 1);
  s_->SyncWatchersForTest();
  s_->SyncWatchersForTest();
  int notices = 0;
  while (auto r = many->Chan().TryRecv()) {
    EXPECT_EQ(r->compact_revision, 3);
    ++notices;
  }
  EXPECT_EQ(notices, 600);
}

// A compaction notice that finds the channel full is sent on a later pass;
// until then the watcher stays behind and is never taken for a current one.
TEST_F(WatchableTest, CompactionNoticeToAFullChannelWaitsForRoom) {
  s_->Put("k", "1", 0);                // 2
  s_->DeleteRange("k", std::nullopt);  // 3
  auto [done, st] = s_->Compact(3);
  ASSERT_TRUE(st.ok());
  done->Wait();
  ASSERT_GE(ws_->Watch("x", std::nullopt, 0), 0);
  for (size_t i = 0; i < kChanBufLen; ++i) s_->Put("x", "v", 0);  // fill the channel
  WatchID below = ws_->Watch("k", std::nullopt, 2);
  s_->SyncWatchersForTest();  // no room for the notice
  for (size_t i = 0; i < kChanBufLen; ++i) ASSERT_TRUE(ws_->Chan().TryRecv().has_value());
  s_->Put("k", "2", 0);
  s_->SyncWatchersForTest();
  auto r = Next();
  EXPECT_EQ(r.watch_id, below);
  EXPECT_EQ(r.compact_revision, 3);
  EXPECT_TRUE(r.events.empty());
  s_->Put("k", "3", 0);
  s_->SyncWatchersForTest();
  EXPECT_TRUE(Empty()) << "a compacted watcher gets nothing more";
}

// A snapshot's backend replaces the store's: synced watchers get what the
// new state holds past their positions, then its later writes.
TEST_F(WatchableTest, RestoredStoreFeedsItsWatchersWhatTheySkipped) {
  s_->Put("k", "old", 0);  // 2
  WatchID w = ws_->Watch("k", std::nullopt, 0);
  ASSERT_GE(ws_->Watch("x", std::nullopt, 0), 0);
  s_->SyncWatchersForTest();
  ASSERT_TRUE(Empty());

  // The leader's state: the same first write, and three more after it.
  auto b2 = OtherState("db2", [](WatchableStore& leader) {
    leader.Put("k", "old", 0);             // 2
    leader.Put("k", "new", 0);             // 3
    leader.Put("j", "1", 0);               // 4
    leader.DeleteRange("k", std::nullopt);  // 5
  });
  lessor_->Recover(b2.get(), s_.get());
  ASSERT_TRUE(s_->Restore(b2.get()).ok());
  EXPECT_EQ(s_->Rev(), 5);
  s_->SyncWatchersForTest();
  auto r = Next();
  EXPECT_EQ(r.watch_id, w);
  EXPECT_EQ(Evs(r), (std::vector<std::string>{"P k 3", "D k 5"}));
  EXPECT_TRUE(Empty()) << "nothing for the watcher of another key";
  s_->Put("k", "later", 0);  // 6
  r = Next();
  EXPECT_EQ(r.watch_id, w);
  EXPECT_EQ(Evs(r), (std::vector<std::string>{"P k 6"}));
  b_.swap(b2);  // the store and the lessor use the new backend now
}

TEST_F(WatchableTest, RestoreKeepsWatchersWaitingPastTheNewState) {
  s_->Put("k", "a", 0);  // 2
  // Both synced: one from 3 (the next write), one for a start not reached.
  WatchID next = ws_->Watch("k", std::nullopt, 0);
  WatchID later = ws_->Watch("k", std::nullopt, 4);
  auto b2 = OtherState("db2", [](WatchableStore& leader) { leader.Put("k", "a", 0); });  // 2
  lessor_->Recover(b2.get(), s_.get());
  ASSERT_TRUE(s_->Restore(b2.get()).ok());
  ASSERT_EQ(s_->Rev(), 2);
  s_->SyncWatchersForTest();  // neither is behind the new state
  EXPECT_TRUE(Empty());
  s_->Put("k", "b", 0);  // 3
  auto r = Next();
  EXPECT_EQ(r.watch_id, next);
  EXPECT_EQ(Evs(r), (std::vector<std::string>{"P k 3"}));
  s_->Put("k", "c", 0);  // 4
  std::map<WatchID, std::vector<std::string>> got;
  for (int i = 0; i < 2; ++i) {
    r = Next();
    got[r.watch_id] = Evs(r);
  }
  EXPECT_EQ(got, (std::map<WatchID, std::vector<std::string>>{{next, {"P k 4"}}, {later, {"P k 4"}}}));
  EXPECT_TRUE(Empty());
  b_.swap(b2);
}

TEST_F(WatchableTest, FullChannelMakesAVictimThatMissesNothing) {
  WatchID w = ws_->Watch("k", std::nullopt, 0);
  for (size_t i = 0; i < kChanBufLen; ++i) s_->Put("k", "v", 0);  // 2..1025 fill the channel
  s_->Put("k", "v", 0);  // 1026 cannot be delivered
  EXPECT_EQ(s_->VictimCountForTest(), 1);
  s_->Put("k", "v", 0);  // 1027: not queued while a victim
  // Draining makes room: the victim loop resends 1026, and a sync pass
  // brings 1027 once the watcher is back among the unsynced.
  int64_t want = 2;
  while (want <= 1027) {
    auto r = ws_->Chan().RecvFor(10ms);
    if (!r) {
      s_->SyncWatchersForTest();
      continue;
    }
    ASSERT_EQ(r->watch_id, w);
    for (const auto& e : r->events) ASSERT_EQ(e.kv().mod_revision(), want++);
  }
  EXPECT_TRUE(ws_->Cancel(w).ok());  // also while it may be in transit
}

// The victim loop resends without the store's lock: a victim it holds is
// still a victim, and still slow, until it is placed again.
TEST_F(WatchableTest, AVictimBeingResentStillCounts) {
  // Holds the victim loop inside its first resend of 1026.
  const auto test_thread = std::this_thread::get_id();
  base::Notification resending, release;
  std::atomic<bool> held{false};
  FilterFunc hold = [&](const Event& e) {
    if (e.kv().mod_revision() == 1026 && std::this_thread::get_id() != test_thread && !held.exchange(true)) {
      resending.Notify();
      release.Wait();
    }
    return false;
  };
  // Lets the loop go however the test ends, before the store stops it.
  struct Releaser {
    base::Notification& n;
    ~Releaser() { n.Notify(); }
  } releaser{release};

  WatchID w = ws_->Watch("k", std::nullopt, 0, {hold});
  for (size_t i = 0; i < kChanBufLen; ++i) s_->Put("k", "v", 0);  // 2..1025 fill the channel
  s_->Put("k", "v", 0);  // 1026 cannot be delivered
  resending.Wait();
  EXPECT_EQ(s_->VictimCountForTest(), 1);
  // A sync pass sets the slow count outright, the held victim among it.
  ASSERT_GE(ws_->Watch("x", std::nullopt, s_->Rev()), 0);  // unsynced, one pass from synced
  s_->SyncWatchersForTest();
  EXPECT_EQ(Metrics().slow_watchers.Value(), 1);

  release.Notify();  // the resend finds the channel still full
  for (int64_t want = 2; want <= 1026; ++want) {
    auto r = Next();
    ASSERT_EQ(r.watch_id, w);
    ASSERT_EQ(r.events.size(), 1u);
    ASSERT_EQ(r.events[0].kv().mod_revision(), want);
  }
  // Delivered; placed among the synced right after.
  while (s_->VictimCountForTest() != 0) std::this_thread::yield();
  EXPECT_EQ(Metrics().slow_watchers.Value(), 0);
  s_->Put("k", "v", 0);  // 1027 goes straight to a synced watcher
  auto r = Next();
  EXPECT_EQ(r.watch_id, w);
  EXPECT_EQ(Evs(r), (std::vector<std::string>{"P k 1027"}));
}

// A cancel that finds its watcher with the victim loop, reachable by nobody,
// comes again until the loop has placed it, and only then takes it out: the
// watcher is not freed under the loop, and is counted out once.
TEST_F(WatchableTest, CancelOfAVictimInTransitWaitsForTheLoopToPlaceIt) {
  const auto test_thread = std::this_thread::get_id();
  base::Notification resending, release;
  std::atomic<bool> held{false};
  FilterFunc hold = [&](const Event& e) {
    if (e.kv().mod_revision() == 1026 && std::this_thread::get_id() != test_thread && !held.exchange(true)) {
      resending.Notify();
      release.Wait();
    }
    return false;
  };
  struct Releaser {
    base::Notification& n;
    ~Releaser() { n.Notify(); }
  } releaser{release};

  const double watchers = Metrics().watchers.Value();
  const double slow = Metrics().slow_watchers.Value();
  WatchID w = ws_->Watch("k", std::nullopt, 0, {hold});
  for (size_t i = 0; i < kChanBufLen; ++i) s_->Put("k", "v", 0);  // 2..1025 fill the channel
  s_->Put("k", "v", 0);  // 1026 cannot be delivered
  resending.Wait();      // the victim loop holds the watcher

  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    EXPECT_TRUE(ws_->Cancel(w).ok());
    cancelled = true;
  });
  while (s_->CancelRetriesForTest() == 0 && !cancelled) std::this_thread::yield();
  EXPECT_FALSE(cancelled.load());  // cannot end while the loop holds it
  release.Notify();  // the resend finds the channel full: a victim again
  canceller.join();
  EXPECT_EQ(Metrics().watchers.Value(), watchers);
  EXPECT_EQ(Metrics().slow_watchers.Value(), slow);
  EXPECT_EQ(s_->VictimCountForTest(), 0);

  // What was in the channel stays; nothing more comes.
  for (int64_t want = 2; want <= 1025; ++want) {
    auto r = Next();
    ASSERT_EQ(r.events.size(), 1u);
    ASSERT_EQ(r.events[0].kv().mod_revision(), want);
  }
  s_->Put("k", "v", 0);
  s_->SyncWatchersForTest();
  EXPECT_TRUE(Empty());
}

TEST_F(WatchableTest, ProgressOnlyForSyncedWatchers) {
  s_->Put("k", "1", 0);
  WatchID lag = ws_->Watch("k", std::nullopt, 1);
  WatchID cur = ws_->Watch("k", std::nullopt, 0);
  ws_->RequestProgress(lag);
  ws_->RequestProgress(77);
  EXPECT_TRUE(Empty());
  ws_->RequestProgress(cur);
  auto r = Next();
  EXPECT_EQ(r.watch_id, cur);
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.revision, 2);
}

TEST_F(WatchableTest, LeaseRevocationDeletesKeysInOneRevision) {
  ASSERT_TRUE(lessor_->Grant(5, 100).ok());
  for (auto k : {"b", "a", "c"}) s_->Put(k, "v", 5);  // 2..4
  s_->Put("d", "v", 0);
  WatchID w = ws_->Watch("a", std::string_view(""), 0);
  ASSERT_TRUE(lessor_->Revoke(5).ok());
  auto r = Next();
  EXPECT_EQ(r.watch_id, w);
  EXPECT_EQ(Evs(r), (std::vector<std::string>{"D a 6", "D b 6", "D c 6"}));
  EXPECT_EQ(s_->Range("a", std::string_view(""), {}).result.kvs.size(), 1u);
}

// Random writes with watchers started at random past revisions: each watcher
// must see exactly the model's events from its start on, in order, or be told
// of a compaction that covers its start.
TEST_F(WatchableTest, WatchersMatchModel) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::vector<std::pair<int64_t, std::string>> log;  // (rev, "P k" / "D k")
  std::map<std::string, bool> live;
  struct W {
    int64_t start;
    std::vector<std::string> got;
    bool compacted = false;
  };
  std::map<WatchID, W> watchers;
  int64_t compacted = -1;
  auto drain = [&] {
    while (auto r = ws_->Chan().TryRecv()) {
      W& w = watchers[r->watch_id];
      if (r->compact_revision != 0) w.compacted = true;
      for (const auto& e : r->events) w.got.push_back(Ev(e));
    }
  };
  for (int step = 0; step < 400; ++step) {
    std::string k(1, static_cast<char>('a' + rng() % 5));
    int op = rng() % 10;
    if (op < 5) {
      int64_t rev = s_->Put(k, "v", 0);
      log.emplace_back(rev, fmt::format("P {} {}", k, rev));
      live[k] = true;
    } else if (op < 7) {
      auto [n, rev] = s_->DeleteRange(k, std::nullopt);
      if (n > 0) log.emplace_back(rev, fmt::format("D {} {}", k, rev));
      live[k] = false;
    } else if (op < 9) {
      int64_t start = 1 + static_cast<int64_t>(rng() % s_->Rev());
      WatchID id = ws_->Watch("a", std::string_view(""), start);
      watchers[id].start = start;
    } else if (rng() % 4 == 0) {
      int64_t at = 1 + static_cast<int64_t>(rng() % s_->Rev());
      auto [done, st] = s_->Compact(at);
      if (st.ok()) compacted = at;
      done->Wait();
    }
    s_->SyncWatchersForTest();
    drain();
  }
  for (int i = 0; i < 3; ++i) {
    s_->SyncWatchersForTest();
    drain();
  }
  for (auto& [id, w] : watchers) {
    if (w.compacted) {
      EXPECT_LE(w.start, compacted) << "watch " << id;
      continue;
    }
    std::vector<std::string> want;
    for (auto& [rev, text] : log) {
      if (rev >= w.start) want.push_back(text);
    }
    EXPECT_EQ(w.got, want) << "watch " << id << " from " << w.start;
  }
}

}  // namespace
}  // namespace unicorv::hoard::mvcc
