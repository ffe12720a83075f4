/*
 * Drives a Store through its public interface and checks the events, errors, index, statistics and
 * snapshots that come back. Each fixture test starts with a fresh store holding the namespaces /0
 * and /1 at index 0, so expected indexes can be counted by hand from the successful writes. Time
 * stands still unless a test steps the fake clock, and a key past its deadline stays until
 * DeleteExpiredKeys runs, so expiry tests step, sweep and then look. Many checks compare whole
 * JSON strings, which pins field order and omitted fields as well as values.
 */
#include "hoard/store/store.h"

#include <gtest/gtest.h>

#include <functional>

#include "hoard/store/metrics.h"
#include "base/clock/clock.h"

namespace unicorv::hoard::store {
namespace {

using namespace std::chrono_literals;

// The test clock starts at 2023-11-14T22:13:20Z.
using base::clock::FakeClock;
// A whole second, so a fraction in an expected expiry comes only from the duration a test adds:
// plus 1200 ms prints as 22:13:21.2Z.
const base::clock::Time kStart{std::chrono::seconds(1'700'000'000)};

// Folds both outcomes into one string so that a table row can expect either. The "error " prefix
// keeps a failure from ever matching an event's JSON.
std::string Json(const ErrorOr<EventPtr>& r) {
  return r.ok() ? EventToJson(**r) : "error " + r.error().ToJsonString();
}

class StoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<Store> s_ = New({"/0", "/1"}, &clock_);
  FakeClock clock_{kStart};
  TTLOptionSet permanent_;
  // The deadline is fixed when this is called, not when the store uses it: In(5s) followed by a 6
  // s step leaves a key one second overdue.
  TTLOptionSet In(std::chrono::nanoseconds d) { return TTLOptionSet{clock_.Now() + d, false}; }
};

// The root and the namespaces exist without having used an index: it is still 0, and their JSON
// carries neither modifiedIndex nor createdIndex.
TEST_F(StoreTest, NewStoreRootListing) {
  EXPECT_EQ(Json(s_->Get("/", false, true)),
            R"({"action":"get","node":{"key":"/","dir":true,"nodes":[{"key":"/0","dir":true},{"key":"/1","dir":true}]}})");
  EXPECT_EQ(s_->Index(), 0u);
  EXPECT_EQ(s_->Version(), 2);
}

// One store, a sequence of operations; each row gives the event JSON (or the
// error JSON) and the store index after it.
TEST_F(StoreTest, OperationTable) {
  // Rows share one store and build on each other. Adding, removing or moving a successful write
  // shifts the index in every later row, both in the JSON and in index_after.
  struct Row {
    const char* what;
    std::function<ErrorOr<EventPtr>(Store&)> op;
    // In a compare failure the cause shows the caller's operand on the left and the stored one on
    // the right: "[7 != 4]" means index 7 was asked for while the last update left the key at 4.
    // Only the operands that failed are listed.
    std::string want;
    // Rows that read or fail repeat the previous row's number, which proves that they used up no
    // index.
    uint64_t index_after;
  };
  // Watch createdIndex across the writes to /1/a: Set replaces the node and gives it a new one (1
  // becomes 2), while update and compareAndSwap keep 2 and move only modifiedIndex, to 4 and then
  // 5. An empty previous value and a previous index of 0 each match anything, so the unconditional
  // swap succeeds over "z". Path errors name the first component that stopped the walk: /1/nope
  // for /1/nope/x.
  const Row rows[] = {
      {"create file", [](Store& s) { return s.Create("/1/a", false, "x", false, {}); },
       R"({"action":"create","node":{"key":"/1/a","value":"x","modifiedIndex":1,"createdIndex":1}})", 1},
      {"create existing", [](Store& s) { return s.Create("/1//a/", false, "y", false, {}); },
       R"(error {"errorCode":105,"message":"Key already exists","cause":"/1/a","index":1})", 1},
      {"create below a file", [](Store& s) { return s.Create("/1/a/b/c", false, "y", false, {}); },
       R"(error {"errorCode":104,"message":"Not a directory","cause":"/1/a","index":1})", 1},
      {"set replaces and reports prev with key as passed",
       [](Store& s) { return s.Set("/1//a", false, "y", {}); },
       R"({"action":"set","node":{"key":"/1/a","value":"y","modifiedIndex":2,"createdIndex":2},"prevNode":{"key":"/1//a","value":"x","modifiedIndex":1,"createdIndex":1}})", 2},
      {"set creates parents", [](Store& s) { return s.Set("/1/d/e/f", false, "", {}); },
       R"({"action":"set","node":{"key":"/1/d/e/f","value":"","modifiedIndex":3,"createdIndex":3}})", 3},
      {"parents are permanent dirs at that index", [](Store& s) { return s.Get("/1/d", false, false); },
       R"({"action":"get","node":{"key":"/1/d","dir":true,"nodes":[{"key":"/1/d/e","dir":true,"modifiedIndex":3,"createdIndex":3}],"modifiedIndex":3,"createdIndex":3}})", 3},
      {"recursive get", [](Store& s) { return s.Get("/1/d", true, true); },
       R"({"action":"get","node":{"key":"/1/d","dir":true,"nodes":[{"key":"/1/d/e","dir":true,"nodes":[{"key":"/1/d/e/f","value":"","modifiedIndex":3,"createdIndex":3}],"modifiedIndex":3,"createdIndex":3}],"modifiedIndex":3,"createdIndex":3}})", 3},
      {"set on a directory", [](Store& s) { return s.Set("/1/d", false, "v", {}); },
       R"(error {"errorCode":102,"message":"Not a file","cause":"/1/d","index":3})", 3},
      {"set below a file", [](Store& s) { return s.Set("/1/a/b", false, "v", {}); },
       R"(error {"errorCode":104,"message":"Not a directory","cause":"/1/a","index":3})", 3},
      {"get missing", [](Store& s) { return s.Get("/1/nope/x", false, false); },
       R"(error {"errorCode":100,"message":"Key not found","cause":"/1/nope","index":3})", 3},
      {"update file", [](Store& s) { return s.Update("/1/a", "z", {}); },
       R"({"action":"update","node":{"key":"/1/a","value":"z","modifiedIndex":4,"createdIndex":2},"prevNode":{"key":"/1/a","value":"y","modifiedIndex":2,"createdIndex":2}})", 4},
      {"update directory with value", [](Store& s) { return s.Update("/1/d", "v", {}); },
       R"(error {"errorCode":102,"message":"Not a file","cause":"/1/d","index":4})", 4},
      {"cas index mismatch", [](Store& s) { return s.CompareAndSwap("/1/a", "z", 7, "w", {}); },
       R"(error {"errorCode":101,"message":"Compare failed","cause":"[7 != 4]","index":4})", 4},
      {"cas value mismatch", [](Store& s) { return s.CompareAndSwap("/1/a", "q", 0, "w", {}); },
       R"(error {"errorCode":101,"message":"Compare failed","cause":"[q != z]","index":4})", 4},
      {"cas both mismatch", [](Store& s) { return s.CompareAndSwap("/1/a", "q", 9, "w", {}); },
       R"(error {"errorCode":101,"message":"Compare failed","cause":"[q != z] [9 != 4]","index":4})", 4},
      {"cas on directory", [](Store& s) { return s.CompareAndSwap("/1/d", "", 0, "w", {}); },
       R"(error {"errorCode":102,"message":"Not a file","cause":"/1/d","index":4})", 4},
      {"cas unconditional", [](Store& s) { return s.CompareAndSwap("/1/a", "", 0, "w", {}); },
       R"({"action":"compareAndSwap","node":{"key":"/1/a","value":"w","modifiedIndex":5,"createdIndex":2},"prevNode":{"key":"/1/a","value":"z","modifiedIndex":4,"createdIndex":2}})", 5},
      {"cad mismatch", [](Store& s) { return s.CompareAndDelete("/1/a", "z", 0); },
       R"(error {"errorCode":101,"message":"Compare failed","cause":"[z != w]","index":5})", 5},
      {"cad on directory", [](Store& s) { return s.CompareAndDelete("/1/d", "", 0); },
       R"(error {"errorCode":102,"message":"Not a file","cause":"/1/d","index":5})", 5},
      {"cad match", [](Store& s) { return s.CompareAndDelete("/1/a", "w", 5); },
       R"({"action":"compareAndDelete","node":{"key":"/1/a","modifiedIndex":6,"createdIndex":2},"prevNode":{"key":"/1/a","value":"w","modifiedIndex":5,"createdIndex":2}})", 6},
      {"delete dir without dir flag", [](Store& s) { return s.Delete("/1/d", false, false); },
       R"(error {"errorCode":102,"message":"Not a file","cause":"/1/d","index":6})", 6},
      {"delete non-empty dir", [](Store& s) { return s.Delete("/1/d", true, false); },
       R"(error {"errorCode":108,"message":"Directory not empty","cause":"/1/d","index":6})", 6},
      {"delete recursive", [](Store& s) { return s.Delete("/1/d", false, true); },
       R"({"action":"delete","node":{"key":"/1/d","dir":true,"modifiedIndex":7,"createdIndex":3},"prevNode":{"key":"/1/d","dir":true,"modifiedIndex":3,"createdIndex":3}})", 7},
      {"deleted subtree is gone", [](Store& s) { return s.Get("/1/d/e/f", false, false); },
       R"(error {"errorCode":100,"message":"Key not found","cause":"/1/d","index":7})", 7},
      {"create dir", [](Store& s) { return s.Create("/1/q", true, "ignored", false, {}); },
       R"({"action":"create","node":{"key":"/1/q","dir":true,"modifiedIndex":8,"createdIndex":8}})", 8},
      {"delete empty dir", [](Store& s) { return s.Delete("/1/q", true, false); },
       R"({"action":"delete","node":{"key":"/1/q","dir":true,"modifiedIndex":9,"createdIndex":8},"prevNode":{"key":"/1/q","dir":true,"modifiedIndex":8,"createdIndex":8}})", 9},
      {"delete missing", [](Store& s) { return s.Delete("/1/q", true, false); },
       R"(error {"errorCode":100,"message":"Key not found","cause":"/1/q","index":9})", 9},
  };
  for (const auto& row : rows) {
    // EXPECT lets the loop go on after a mismatch, but later rows rely on the state left by
    // earlier ones, so look at the first failing row first.
    EXPECT_EQ(Json(row.op(*s_)), row.want) << row.what;
    EXPECT_EQ(s_->Index(), row.index_after) << row.what;
  }
}

// Paths are normalised before the check: "/1/.." becomes "/" and "//0/" becomes "/0". The refusal
// also comes before the existence check, since Create on the existing /0 gives 107 and not 105.
TEST_F(StoreTest, ReadOnlyPaths) {
  for (const char* p : {"/", "/0", "/1", "/1/..", "//0/"}) {
    // All five calls run while the list is built, before the first result is checked. The cause is
    // "/" even when the path was a namespace.
    for (auto r : {s_->Create(p, true, "", false, {}), s_->Set(p, true, "", {}),
                   s_->Update(p, "", {}), s_->CompareAndSwap(p, "", 0, "", {}),
                   s_->Delete(p, true, true)}) {
      ASSERT_FALSE(r.ok()) << p;
      EXPECT_EQ(r.error().ErrorCode, 107) << p;
      EXPECT_EQ(r.error().Cause, "/") << p;
    }
  }
  EXPECT_EQ(s_->Index(), 0u);
}

TEST_F(StoreTest, UniqueCreateNamesKeyByIndex) {
  // Uses up indexes 1 to 41, so the unique create below takes 42 and puts it in the key's name.
  for (int i = 0; i < 41; ++i) ASSERT_TRUE(s_->Set("/1/x", false, "", {}).ok());
  auto r = s_->Create("/1/queue", false, "job", true, {});
  ASSERT_TRUE(r.ok());
  // The zero padding makes the text order of such keys the same as their creation order. The
  // missing parent /1/queue is made under the same index, which is why the store stands at 42 and
  // not 43.
  EXPECT_EQ((*r)->Node->Key, "/1/queue/00000000000000000042");
  EXPECT_EQ(s_->Index(), 42u);
}

TEST_F(StoreTest, HiddenChildrenAreNotListed) {
  ASSERT_TRUE(s_->Set("/1/_h", false, "secret", {}).ok());
  ASSERT_TRUE(s_->Set("/1/v", false, "plain", {}).ok());
  // /1/v has index 2 because the hidden key took 1. Even a recursive listing leaves out "_" names;
  // asking for the exact path, as below, still returns the node.
  EXPECT_EQ(Json(s_->Get("/1", true, true)),
            R"({"action":"get","node":{"key":"/1","dir":true,"nodes":[{"key":"/1/v","value":"plain","modifiedIndex":2,"createdIndex":2}]}})");
  auto h = s_->Get("/1/_h", false, false);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ((*h)->Node->Value, "secret");
}

TEST_F(StoreTest, TtlAndSweep) {
  auto r = s_->Create("/1/t", false, "v", false, In(1200ms));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(EventToJson(**r),
            R"({"action":"create","node":{"key":"/1/t","value":"v","expiration":"2023-11-14T22:13:21.2Z","ttl":2,"modifiedIndex":1,"createdIndex":1}})");
  EXPECT_TRUE(s_->HasTTLKeys());

  // TTL rounds a positive remainder up, not a negative one.
  struct { std::chrono::nanoseconds advance; int64_t ttl; } steps[] = {
      {200ms, 1}, {1000ms, 0}, {500ms, 0}, {1000ms, -1}};
  // After each step 1000, 0, -500 and -1500 ms remain, which round towards positive infinity to 1,
  // 0, 0 and -1. A TTL of 0 can therefore belong to a key already overdue.
  for (auto step : steps) {
    clock_.Step(step.advance);
    auto g = s_->Get("/1/t", false, false);  // expired but not yet swept: still readable
    ASSERT_TRUE(g.ok());
    EXPECT_EQ((*g)->Node->TTL, step.ttl);
  }

  const Time expiry = *(*r)->Node->Expiration;
  // The clock is already 1.5 s past the expiry here, yet the key stays: the sweep goes by the
  // cutoff it is given, not by the clock.
  s_->DeleteExpiredKeys(expiry - 1ns);
  EXPECT_EQ(s_->Index(), 1u);
  s_->DeleteExpiredKeys(expiry);  // a key expiring exactly at the cutoff goes
  EXPECT_EQ(s_->Index(), 2u);
  EXPECT_FALSE(s_->HasTTLKeys());
  EXPECT_FALSE(s_->Get("/1/t", false, false).ok());
  EXPECT_NE(s_->JsonStats().find(R"("expireCount":1)"), std::string::npos);
}

// Create drops a 1999 expiry and makes the key permanent, so nothing is scheduled. Update stores
// the same time as given, which leaves the key overdue at once and lets the next sweep remove it.
TEST_F(StoreTest, ExpiryBefore2000IsPermanentOnCreateButNotOnUpdate) {
  const Time y1999 = Time(std::chrono::seconds(915148800));  // 1999-01-01
  ASSERT_TRUE(s_->Create("/1/k", false, "v", false, {y1999, false}).ok());
  EXPECT_FALSE(s_->HasTTLKeys());
  auto u = s_->Update("/1/k", "v", {y1999, false});
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(FormatTime((*u)->Node->Expiration), "1999-01-01T00:00:00Z");
  s_->DeleteExpiredKeys(clock_.Now());
  EXPECT_FALSE(s_->Get("/1/k", false, false).ok());
}

TEST_F(StoreTest, UpdateDirectoryChangesOnlyItsExpiry) {
  ASSERT_TRUE(s_->Create("/1/d", true, "", false, {}).ok());
  auto u = s_->Update("/1/d", "", In(10s));
  ASSERT_TRUE(u.ok());
  // The event carries the new index 2, while the directory kept in the tree still reports 1 below.
  // A reader of the tree cannot tell from modifiedIndex that the expiry changed.
  EXPECT_EQ((*u)->Node->ModifiedIndex, 2u);
  EXPECT_EQ((*u)->Node->TTL, 10);
  auto g = s_->Get("/1/d", false, false);
  EXPECT_EQ((*g)->Node->ModifiedIndex, 1u);
  EXPECT_TRUE(s_->HasTTLKeys());
  // An update without expiry makes it permanent again.
  ASSERT_TRUE(s_->Update("/1/d", "", {}).ok());
  EXPECT_FALSE(s_->HasTTLKeys());
}

TEST_F(StoreTest, SweepOfDirectoryUnschedulesChildren) {
  ASSERT_TRUE(s_->Create("/1/d", true, "", false, In(5s)).ok());
  ASSERT_TRUE(s_->Create("/1/d/c", false, "", false, In(50s)).ok());
  clock_.Step(6s);
  s_->DeleteExpiredKeys(clock_.Now());
  // Two creates and one expire event: the child goes with its directory and gets no index of its
  // own.
  EXPECT_EQ(s_->Index(), 3u);
  EXPECT_FALSE(s_->HasTTLKeys());  // the child left the heap with its directory
  // Now 66 s after the start, past the child's own 50 s deadline. An entry left in the heap would
  // come due in this sweep, so the unchanged index shows there is none.
  clock_.Step(60s);
  s_->DeleteExpiredKeys(clock_.Now());
  EXPECT_EQ(s_->Index(), 3u);
}

// Deadlines counted from the start are 10, 20, 30 and 40 s for k1 to k4. Moving them must reorder
// the heap, not just change the nodes, or a sweep would stop at the wrong key.
TEST_F(StoreTest, SweepFollowsChangedExpiry) {
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(s_->Create("/1/k" + std::to_string(i), false, "", false, In(i * 10s)).ok());
  }
  auto gone = [&](const char* k) { return !s_->Get(k, false, false).ok(); };
  ASSERT_TRUE(s_->Update("/1/k4", "", In(1s)).ok());  // the last key now expires first
  clock_.Step(2s);
  s_->DeleteExpiredKeys(clock_.Now());
  EXPECT_TRUE(gone("/1/k4"));
  // Made at 2 s, so k1 now expires at 102 s instead of 10 s.
  ASSERT_TRUE(s_->CompareAndSwap("/1/k1", "", 0, "", In(100s)).ok());  // the first now last
  ASSERT_TRUE(s_->Update("/1/k3", "", {}).ok());                       // and one permanent
  clock_.Step(20s);
  // At 22 s only k2's 20 s deadline has passed; k1 would be gone too if its old 10 s still
  // counted.
  s_->DeleteExpiredKeys(clock_.Now());
  EXPECT_TRUE(gone("/1/k2"));
  EXPECT_FALSE(gone("/1/k1"));
  clock_.Step(100s);
  // At 122 s k1 is due, and k3 has outlived its former 30 s deadline.
  s_->DeleteExpiredKeys(clock_.Now());
  EXPECT_TRUE(gone("/1/k1"));
  EXPECT_FALSE(gone("/1/k3"));
  EXPECT_FALSE(s_->HasTTLKeys());
}

TEST_F(StoreTest, Refresh) {
  // A refresh needs an existing key: where a plain Set would create one, this fails with 100 and
  // uses no index.
  auto missing = s_->Set("/1/r", false, "", {clock_.Now() + 5s, true});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().ErrorCode, 100);

  ASSERT_TRUE(s_->Set("/1/r", false, "keep", In(5s)).ok());
  // Registered after the plain Set on purpose. Since index 0 means from the next change on, only
  // the two refreshes could reach this watcher, and its channel must end up empty.
  auto w = s_->Watch("/1/r", false, true, 0);
  ASSERT_TRUE(w.ok());
  auto r = s_->Set("/1/r", false, "", {clock_.Now() + 60s, true});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE((*r)->Refresh);
  // The empty value passed with the refresh is ignored; only the expiry changes. Each refresh
  // still raises the index, giving 3 at the end.
  EXPECT_EQ((*r)->Node->Value, "keep");
  EXPECT_EQ((*r)->Node->TTL, 60);
  auto c = s_->Update("/1/r", "", {clock_.Now() + 90s, true});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->Node->Value, "keep");
  EXPECT_EQ(s_->Index(), 3u);
  EXPECT_EQ((*w)->EventChan().Size(), 0u);
  (*w)->Remove();
}

TEST_F(StoreTest, FailuresCountAsFailures) {
  auto& m = Metrics();
  // These counters are not tied to one store and may already have been raised by other tests, so
  // only differences are compared. The JSON statistics belong to the fresh store and can be
  // matched exactly.
  uint64_t writes_create = m.writes_create, reads = m.reads_get, reads_rec = m.reads_get_recursive;
  (void)s_->Create("/1", true, "", false, {});     // 107
  (void)s_->Create("/1/a", false, "", false, {});  // ok
  (void)s_->Create("/1/a", false, "", false, {});  // 105
  (void)s_->CompareAndSwap("/1/a", "no", 0, "", {});  // 101
  (void)s_->Get("/1/a", false, false);
  (void)s_->Get("/1/b", true, false);
  // Failures are counted whatever their cause: the 107 and the 105 both land in createFail. Both
  // reads count as gets here, although the metrics below keep recursive ones apart.
  EXPECT_EQ(s_->JsonStats(),
            R"({"getsSuccess":1,"getsFail":1,"setsSuccess":0,"setsFail":0,"deleteSuccess":0,"deleteFail":0,"updateSuccess":0,"updateFail":0,"createSuccess":1,"createFail":2,"compareAndSwapSuccess":0,"compareAndSwapFail":1,"compareAndDeleteSuccess":0,"compareAndDeleteFail":0,"expireCount":0,"watchers":0})");
  EXPECT_EQ(m.writes_create - writes_create, 3u);
  EXPECT_EQ(m.reads_get - reads, 1u);
  EXPECT_EQ(m.reads_get_recursive - reads_rec, 1u);
}

TEST_F(StoreTest, SaveAndRecovery) {
  // The quote and newline make the round trip cover string escaping; the later writes add an
  // expiry, a top-level directory that is no namespace, and a refresh.
  ASSERT_TRUE(s_->Set("/1/a", false, "x\"\n", {}).ok());
  ASSERT_TRUE(s_->Set("/1/d/b", false, "", In(1500ms)).ok());
  ASSERT_TRUE(s_->Create("/2/users/u", false, "{}", false, {}).ok());
  ASSERT_TRUE(s_->Set("/1/a", false, "", {clock_.Now() + 9s, true}).ok());
  (void)s_->Get("/1/a", false, false);
  auto saved = s_->Save();
  ASSERT_TRUE(saved.ok());

  auto t = New({"/0", "/1"}, &clock_);
  ASSERT_TRUE(t->Recovery(*saved).ok());
  // Must come before any read of t: reads change the statistics, which are part of the snapshot,
  // and the two strings would differ.
  auto again = t->Save();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *saved);
  EXPECT_EQ(t->Index(), 4u);
  EXPECT_TRUE(t->HasTTLKeys());
  // Both stores share one clock, so the remaining TTLs agree as well.
  EXPECT_EQ(Json(t->Get("/", true, true)), Json(s_->Get("/", true, true)));
  // The history came along: a watch from index 2 is answered from it.
  auto w = t->Watch("/1/d", true, false, 2);
  ASSERT_TRUE(w.ok());
  // TryReceive does not wait, so the event must already be in the channel when Watch returns.
  // Index 2 is the Set of /1/d/b itself, which shows that the starting index is inclusive.
  auto e = (*w)->EventChan().TryReceive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)->Node->Key, "/1/d/b");
  // And the heap: the key expires in the recovered store.
  clock_.Step(2s);
  t->DeleteExpiredKeys(clock_.Now());
  EXPECT_FALSE(t->Get("/1/d/b", false, false).ok());

  EXPECT_TRUE(saved->starts_with(R"({"Root":{"Path":"/","CreatedIndex":0,"ModifiedIndex":0,)"));
  // A permanent node is written with the year 1 time instead of leaving the field out. Directories
  // have an object under Children, files have null.
  EXPECT_NE(saved->find(R"("ExpireTime":"0001-01-01T00:00:00Z","Value":"","Children":{)"), std::string::npos);
  EXPECT_NE(saved->find(R"(,"Children":null})"), std::string::npos);
  // Four writes fill four slots of the queue, so the refresh is kept in the history although it
  // notifies no watcher. The single successful get is the one made just before Save.
  EXPECT_NE(saved->find(R"("Size":4,"Front":0,"Back":4,"Capacity":1000},"StartIndex":1,"LastIndex":4}},"CurrentIndex":4,"Stats":{"getsSuccess":1,)"), std::string::npos);
  EXPECT_TRUE(saved->ends_with(R"("watchers":0},"CurrentVersion":2})"));
}

TEST_F(StoreTest, RecoveryKeepsUnlistedTopLevelAndRejectsMalformedInput) {
  ASSERT_TRUE(s_->Set("/1/a", false, "x", {}).ok());
  auto saved = s_->Save();
  ASSERT_TRUE(saved.ok());
  auto t = New({"/0", "/1", "/extra"}, &clock_);
  ASSERT_TRUE(t->Recovery(*saved).ok());
  // The snapshot knows nothing of /extra, yet the directory is still there after Recovery.
  EXPECT_TRUE(t->Get("/extra", false, false).ok());
  EXPECT_TRUE(t->Get("/1/a", false, false).ok());

  // The inputs break at different depths: a truncated text, a wrong outer type, an unreadable
  // expiry, a queue whose Front of 5 lies outside its Capacity of 1, a Capacity of 1000 with no
  // slots, a negative index and wrongly typed members.
  const std::string bad[] = {
      "{",
      "[]",
      R"({"Root":{"Path":"/","Children":{"1":{"Path":"/1","ExpireTime":"soon"}}}})",
      R"({"WatcherHub":{"EventHistory":{"Queue":{"Events":[null],"Size":0,"Front":5,"Back":0,"Capacity":1}}}})",
      R"({"WatcherHub":{"EventHistory":{"Queue":{"Events":[],"Size":0,"Front":0,"Back":0,"Capacity":1000}}}})",
      R"({"CurrentIndex":-1})",
      R"({"WatcherHub":5})",
      R"({"WatcherHub":[]})",
      R"({"CurrentVersion":"2"})",
  };
  // The same store takes every input in turn, so a partly applied one would show as a changed
  // index or a lost /1/a.
  for (const auto& b : bad) {
    EXPECT_FALSE(t->Recovery(b).ok()) << b;
    EXPECT_EQ(t->Index(), 1u) << b;
    EXPECT_TRUE(t->Get("/1/a", false, false).ok()) << b;
  }
}

TEST_F(StoreTest, CloneHasNoWatchers) {
  auto w = s_->Watch("/1", true, true, 0);
  ASSERT_TRUE(w.ok());
  auto c = s_->Clone();
  ASSERT_TRUE(c->Set("/1/a", false, "", {}).ok());
  // The write went to the clone's own tree, so the original's watcher sees nothing.
  EXPECT_EQ((*w)->EventChan().Size(), 0u);
  EXPECT_NE(s_->JsonStats().find(R"("watchers":1)"), std::string::npos);
  EXPECT_NE(c->JsonStats().find(R"("watchers":0)"), std::string::npos);
  (*w)->Remove();
}

TEST(TimeTest, FormatAndParse) {
  EXPECT_EQ(FormatTime(std::nullopt), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatTime(Time(std::chrono::seconds(0))), "1970-01-01T00:00:00Z");
  // 1500 s and 123 ns: 25 minutes, with the fraction written to all nine digits because the last
  // one is not zero.
  EXPECT_EQ(FormatTime(Time(std::chrono::nanoseconds(1500000000123))), "1970-01-01T00:25:00.000000123Z");
  auto t = ParseTime("2017-01-02T05:04:05.25+02:00");
  ASSERT_TRUE(t.ok());
  // The two-hour offset is subtracted and the result printed in UTC; trailing zeros of the
  // fraction are left off.
  EXPECT_EQ(FormatTime(*t), "2017-01-02T03:04:05.25Z");
  auto zero = ParseTime("0001-01-01T00:00:00Z");
  // Two layers to check: parsing succeeds, but the value is nullopt, since the year 1 time stands
  // for no expiry. The Unix epoch, by contrast, is an ordinary time.
  ASSERT_TRUE(zero.ok());
  EXPECT_FALSE(zero->has_value());
  // Rejected in turn: empty text, a date alone, month 13, a missing zone and a stray character
  // after a complete time.
  for (const char* bad : {"", "2017-01-02", "2017-13-02T00:00:00Z", "2017-01-02T00:00:00", "2017-01-02T00:00:00Zx"}) {
    EXPECT_FALSE(ParseTime(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace unicorv::hoard::store
