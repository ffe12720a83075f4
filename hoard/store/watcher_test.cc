/*
 * Drives watches through a real store on a hand-stepped clock, then checks event cloning and
 * hidden paths on their own. A typical test registers watches, changes the tree and drains the
 * queues; delivery happens inside the writing call, so only the tests with reader threads have to
 * wait for anything. Each test gets a fresh store whose changes are numbered from 1, so an extra
 * write early in a test shifts every index expected after it. The metrics gauge is shared by the
 * whole process, so tests compare it with a value taken at their start.
 */
#include "hoard/store/watcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "hoard/store/metrics.h"
#include "hoard/store/store.h"
#include "base/clock/clock.h"

namespace unicorv::hoard::store {
namespace {

using namespace std::chrono_literals;

// The test clock starts at 2023-11-14T22:13:20Z.
using base::clock::FakeClock;
const base::clock::Time kStart{std::chrono::seconds(1'700'000'000)};

class WatchTest : public ::testing::Test {
 protected:
  // With `since` left at 0 the watch waits for changes made after the call; a positive value may
  // be answered from the history at once. A refused watch fails the test without stopping it and
  // yields null.
  std::shared_ptr<Watcher> MustWatch(std::string_view key, bool recursive, bool stream,
                                     uint64_t since = 0) {
    auto w = s_->Watch(key, recursive, stream, since);
    EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().Text());
    return w.ok() ? *w : nullptr;
  }
  // The keys and actions of what is queued, drained.
  static std::vector<std::string> Drain(Watcher& w) {
    std::vector<std::string> out;
    while (auto e = w.EventChan().TryReceive()) out.push_back((*e)->Action + " " + (*e)->Node->Key);
    return out;
  }
  // Reads the store's own count out of its stats JSON, not the process gauge. The 11 skipped
  // characters are the quoted name and its colon, and stoll stops at the first character after the
  // digits.
  int64_t Count() {
    std::string s = s_->JsonStats();
    auto pos = s.find("\"watchers\":");
    return std::stoll(s.substr(pos + 11));
  }

  // Declared before the store, which keeps a pointer to it: members are destroyed in reverse
  // order, so the clock outlives the store.
  FakeClock clock_{kStart};
  std::unique_ptr<Store> s_ = New({"/0", "/1"}, &clock_);
};

TEST_F(WatchTest, HistoryWindow) {
  // 1500 changes into a ring of 1000 leave indexes 501 to 1500, so 500 is the newest index already
  // lost and 501 the oldest still held.
  for (int i = 1; i <= 1500; ++i) ASSERT_TRUE(s_->Set("/1/k" + std::to_string(i % 7), false, "", {}).ok());
  auto old = s_->Watch("/", true, false, 500);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().ToJsonString(),
            R"({"errorCode":401,"message":"The event in requested index is outdated and cleared","cause":"the requested history has been cleared [501/500]","index":1500})");

  auto first = MustWatch("/", true, false, 501);
  auto e = first->EventChan().TryReceive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)->Index(), 501u);
  EXPECT_EQ((*e)->HoardIndex, 1500u);
  EXPECT_EQ(Count(), 0);  // answered from the history, never registered

  // Inside the window a key's next change at or after the index is found.
  auto k3 = MustWatch("/1/k3", false, false, 1490);
  // Writes went to k(i % 7), and 1494 is the first index from 1490 on with remainder 3.
  EXPECT_EQ((*k3->EventChan().TryReceive())->Index(), 1494u);

  // One past the last index is not an error: the scan finds nothing, so the watcher is registered
  // and the next write, number 1501, reaches it.
  auto future = MustWatch("/1", true, false, 1501);
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(future->EventChan().Size(), 0u);
  ASSERT_TRUE(s_->Set("/1/x", false, "", {}).ok());
  EXPECT_EQ(Drain(*future), std::vector<std::string>{"set /1/x"});
  EXPECT_EQ(Count(), 0);  // a plain watcher goes after its one event
}

TEST_F(WatchTest, HistoryMatchesWholePathElements) {
  ASSERT_TRUE(s_->Set("/1/foo/x", false, "", {}).ok());   // 1
  ASSERT_TRUE(s_->Set("/1/foobar", false, "", {}).ok());  // 2
  ASSERT_TRUE(s_->Delete("/1/foo", true, true).ok());     // 3
  struct Case {
    std::string key;
    bool recursive;
    uint64_t since;
    uint64_t want;  // 0: nothing in the history, the watch waits
  } cases[] = {
      {"/1/foo", true, 1, 1},
      {"/1/foo", false, 1, 3},    // the delete of the key itself
      {"/1/foo", true, 2, 3},     // skips /1/foobar
      {"/1/foobar", false, 3, 0}, // deleting /1/foo leaves /1/foobar alone
      {"/1/foo/x", false, 2, 3},  // a key below the deleted directory
      {"/1/foo/x/y", false, 2, 3},
      {"/1", false, 1, 0},
  };
  // An event taken from the history leaves its watcher unregistered, while a want of 0 registers
  // one. Remove handles both, so the count ends at 0.
  for (const auto& c : cases) {
    auto w = MustWatch(c.key, c.recursive, false, c.since);
    auto e = w->EventChan().TryReceive();
    EXPECT_EQ(e ? (*e)->Index() : 0, c.want) << c.key << " from " << c.since;
    w->Remove();
  }
  EXPECT_EQ(Count(), 0);
}

TEST_F(WatchTest, LiveRouting) {
  ASSERT_TRUE(s_->Create("/1/dir", true, "", false, {}).ok());
  auto dir = MustWatch("/1/dir", false, true);
  auto tree = MustWatch("/1", true, true);
  auto hidden = MustWatch("/1/_h", false, true);
  // Deleting /1/dir must reach this watcher although its path is longer than the event's key.
  // Walking the key's prefixes would never get to it; it is notified for its own removed path.
  auto below = MustWatch("/1/dir/sub/k", false, true);
  auto sibling = MustWatch("/1/dirx", true, true);

  ASSERT_TRUE(s_->Set("/1/dir/a", false, "", {}).ok());
  ASSERT_TRUE(s_->Set("/1/_h", false, "", {}).ok());
  ASSERT_TRUE(s_->Set("/1/_h2/y", false, "", {}).ok());
  ASSERT_TRUE(s_->Set("/1/dir/sub/k", false, "", {}).ok());
  ASSERT_TRUE(s_->Delete("/1/dir", true, true).ok());

  // A non-recursive watcher hears nothing of /1/dir/a, only of the delete of its own key.
  EXPECT_EQ(Drain(*dir), std::vector<std::string>{"delete /1/dir"});
  EXPECT_EQ(Drain(*tree),
            (std::vector<std::string>{"set /1/dir/a", "set /1/dir/sub/k", "delete /1/dir"}));
  // An exact match skips the hidden check, so this watcher sees the key that the recursive one at
  // /1 does not.
  EXPECT_EQ(Drain(*hidden), std::vector<std::string>{"set /1/_h"});
  EXPECT_EQ(Drain(*below), (std::vector<std::string>{"set /1/dir/sub/k", "delete /1/dir"}));
  EXPECT_TRUE(Drain(*sibling).empty());
  EXPECT_EQ(Count(), 5);
  for (auto* w : {&dir, &tree, &hidden, &below, &sibling}) (*w)->Remove();
  EXPECT_EQ(Count(), 0);
}

TEST_F(WatchTest, ExpiryWakesWatchersOfTheKey) {
  ASSERT_TRUE(s_->Create("/1/t", false, "v", false, {clock_.Now() + 1s, false}).ok());
  auto plain = MustWatch("/1/t", false, false);
  auto stream = MustWatch("/1/t", false, true);
  // Expiry is 1s after the start and the clock moves 2s, hence the ttl of -1 in the previous node
  // below.
  clock_.Step(2s);
  s_->DeleteExpiredKeys(clock_.Now());
  auto e = plain->EventChan().TryReceive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(EventToJson(**e),
            R"({"action":"expire","node":{"key":"/1/t","modifiedIndex":2,"createdIndex":1},"prevNode":{"key":"/1/t","value":"v","expiration":"2023-11-14T22:13:21Z","ttl":-1,"modifiedIndex":1,"createdIndex":1}})");
  EXPECT_EQ(Drain(*stream), std::vector<std::string>{"expire /1/t"});  // once, not twice
  stream->Remove();
}

TEST_F(WatchTest, StreamGetsEachDeleteOnce) {
  ASSERT_TRUE(s_->Set("/1/a/b", false, "", {}).ok());
  auto at_dir = MustWatch("/1/a", false, true);
  auto at_key = MustWatch("/1/a/b", true, true);
  ASSERT_TRUE(s_->CompareAndDelete("/1/a/b", "", 0).ok());
  ASSERT_TRUE(s_->Set("/1/a/b", false, "", {}).ok());
  ASSERT_TRUE(s_->Delete("/1/a", true, true).ok());
  EXPECT_EQ(Drain(*at_dir), std::vector<std::string>{"delete /1/a"});
  EXPECT_EQ(Drain(*at_key),
            (std::vector<std::string>{"compareAndDelete /1/a/b", "set /1/a/b", "delete /1/a"}));
  at_dir->Remove();
  at_key->Remove();
}

TEST_F(WatchTest, FullQueueDropsAndClosesTheWatcher) {
  auto w = MustWatch("/1", true, true);
  // The queue holds 100, so values 0 to 99 fit and the 101st send fails, which unregisters the
  // watcher and closes its queue.
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(s_->Set("/1/k", false, std::to_string(i), {}).ok());
  EXPECT_EQ(Count(), 0);
  // The reader gets what was queued, then the end: never a silent hang.
  int got = 0;
  while (auto e = w->EventChan().Receive()) {
    EXPECT_EQ((*e)->Node->Value, std::to_string(got));
    ++got;
  }
  EXPECT_EQ(got, 100);
  // The watcher is already marked removed, so the count is not lowered a second time to -1.
  w->Remove();  // still safe after the drop
  EXPECT_EQ(Count(), 0);
}

TEST_F(WatchTest, RemoveEndsAWaitingReader) {
  auto w = MustWatch("/1", true, true);
  // Starts non-empty, so an empty result can only come from Receive. Whether Remove runs before or
  // after the reader starts waiting, the closed queue ends the wait.
  std::optional<EventPtr> got = std::make_shared<Event>();
  std::thread reader([&] { got = w->EventChan().Receive(); });
  w->Remove();
  reader.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(Count(), 0);
}

// A store that goes ends its registered watches: each reader gets what was
// queued, then the end, and may still remove its watcher; the gauge drops.
TEST_F(WatchTest, StoppedStoreEndsRegisteredWatches) {
  const int64_t gauge = Metrics().watchers;
  auto w = MustWatch("/1", true, true);
  auto plain = MustWatch("/1/missing", false, false);
  bool woken = false;
  // Nothing is ever sent to this watcher, so only the close of its queue can set the flag.
  plain->EventChan().OnReady([&] { woken = true; });
  ASSERT_TRUE(s_->Set("/1/k", false, "v", {}).ok());
  EXPECT_EQ(Metrics().watchers - gauge, 2);
  s_.reset();
  EXPECT_EQ(Metrics().watchers - gauge, 0);
  EXPECT_TRUE(woken);
  EXPECT_EQ(Drain(*w), std::vector<std::string>{"set /1/k"});
  EXPECT_TRUE(w->EventChan().Closed());
  EXPECT_TRUE(plain->EventChan().Closed());
  // The watcher holds its hub weakly; with the hub gone, Remove just closes the queue again.
  w->Remove();
  plain->Remove();
}

TEST_F(WatchTest, RefreshesAreNeitherScannedNorDelivered) {
  ASSERT_TRUE(s_->Set("/1/r", false, "v", {clock_.Now() + 5s, false}).ok());  // 1
  auto live = MustWatch("/1/r", false, true);
  ASSERT_TRUE(s_->Set("/1/r", false, "", {clock_.Now() + 50s, true}).ok());  // 2, refresh
  ASSERT_TRUE(s_->Set("/1/r", false, "w", {}).ok());                        // 3
  EXPECT_EQ(Drain(*live), std::vector<std::string>{"set /1/r"});
  // Index 2 is still in the ring, but the scan steps over refreshes and answers with 3.
  auto past = MustWatch("/1/r", false, false, 2);
  auto e = past->EventChan().TryReceive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)->Index(), 3u);
  live->Remove();
}

TEST_F(WatchTest, MetricsCountRequestsAndWatchers) {
  auto& m = Metrics();
  uint64_t requests = m.watch_requests;
  int64_t gauge = m.watchers;
  auto w = MustWatch("/1", true, true);
  (void)s_->Watch("/1", true, true, 0).value()->EventChan();  // registered, kept by the hub
  EXPECT_EQ(m.watch_requests - requests, 2u);
  EXPECT_EQ(m.watchers - gauge, 2);
  w->Remove();
  // The second watcher's handle was dropped, yet it still counts, because the hub's list owns it
  // until the store goes.
  EXPECT_EQ(m.watchers - gauge, 1);
}

// Writers, readers, watchers that read on their own threads and holders that
// remove them, all at once; run under a race detector to be meaningful.
TEST_F(WatchTest, ConcurrentUse) {
  constexpr int kWrites = 2000;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kWrites; ++i) {
      (void)s_->Set("/1/k" + std::to_string(i % 10), false, std::to_string(i), {});
      if (i % 100 == 0) (void)s_->Delete("/1/k0", false, false);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kWrites; ++i) {
      (void)s_->Get("/1", true, true);
      (void)s_->JsonStats();
      if (i % 200 == 0) (void)s_->Save();
    }
  });
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto w = s_->Watch("/1", true, t == 0, 0);
        if (!w.ok()) continue;
        // The lambda copies the shared pointer, so the queue lives as long as its reader. A plain
        // watcher's queue stays open after its one event, so the reader ends only through the
        // Remove that comes before the join.
        std::thread reader([w = *w] {
          while (w->EventChan().Receive()) {
          }
        });
        (*w)->Remove();
        reader.join();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Count(), 0);
}

TEST(EventTest, CloneDropsRefreshAndCopiesDeeply) {
  Event e;
  e.Action = kSet;
  e.Node = NodeExtern{.Key = "/1/a", .Value = "v", .Nodes = {NodeExtern{.Key = "/1/a/b"}}, .ModifiedIndex = 3};
  e.HoardIndex = 9;
  e.SetRefresh();
  Event c = e.Clone();
  EXPECT_FALSE(c.Refresh);
  EXPECT_EQ(c.HoardIndex, 9u);
  EXPECT_EQ(c.Node, e.Node);
  // Changing a child node of the clone must leave the original's child alone, which a shared node
  // list would not.
  c.Node->Nodes[0].Key = "/x";
  EXPECT_EQ(e.Node->Nodes[0].Key, "/1/a/b");
  EXPECT_TRUE(c.IsCreated());
  // A set counts as a creation only while there is no previous node.
  c.PrevNode = NodeExtern{};
  EXPECT_FALSE(c.IsCreated());
}

TEST(IsHiddenTest, Table) {
  struct {
    const char* watch;
    const char* key;
    bool hidden;
  } cases[] = {
      {"/1", "/1/_x", true},     {"/1", "/1/_d/y", true}, {"/1/_d", "/1/_d/y", false},
      {"/1", "/1/a_b", false},   {"/1/a/b", "/1", false}, {"/", "/1/_x", true},
  };
  // Only elements below the watched path count: /1/_d watching /1/_d/y leaves /y, which is
  // visible, while / watching /1/_x leaves /1/_x, which is hidden. An underscore inside a name, as
  // in a_b, hides nothing, and a key shorter than the watched path is never hidden.
  for (const auto& c : cases) EXPECT_EQ(IsHidden(c.watch, c.key), c.hidden) << c.watch << " " << c.key;
}

}  // namespace
}  // namespace unicorv::hoard::store
