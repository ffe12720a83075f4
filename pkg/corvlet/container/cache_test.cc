// The pod status cache's waits and the runtime cache's refreshes.
#include "pkg/corvlet/container/cache.h"

#include <gtest/gtest.h>

#include <future>

#include "pkg/corvlet/container/runtime_cache.h"

namespace unicorv::pkg::corvlet::container {
namespace {

using namespace std::chrono_literals;

Time At(int s) { return Time(std::chrono::seconds(s)); }

PodStatusPtr StatusNamed(const std::string& uid, const std::string& name) {
  auto s = std::make_shared<PodStatus>();
  s->ID = uid;
  s->Name = name;
  return s;
}

// A reader waiting in another thread; Ready says whether it has been woken.
struct Reader {
  // The lambda uses `stop`, which is declared before `result` and so is built before the thread
  // starts.
  Reader(Cache& c, const std::string& uid, Time t)
      : result(std::async(std::launch::async, [&c, uid, t, this] { return c.GetNewerThan(uid, t, stop.get_token()); })) {}
  // The future of std::async blocks in its destructor until the thread ends, so a reader nobody
  // woke must be stopped first. Declare a Reader after its cache, so that it goes first.
  ~Reader() { stop.request_stop(); }
  bool Ready(std::chrono::milliseconds wait = 0ms) { return result.wait_for(wait) == std::future_status::ready; }
  // Call it once: get() leaves the future empty. The long limit turns a lost wake-up into a failed
  // check rather than a silent one.
  CachedStatus Take() {
    EXPECT_TRUE(Ready(30s)) << "reader was not woken";
    return result.get();
  }
  std::stop_source stop;
  std::future<CachedStatus> result;
};

TEST(PodStatusCache, GetOfUnknownPodIsDefault) {
  auto c = NewCache();
  auto got = c->Get("u");
  EXPECT_EQ(got.Status->ID, "u");
  EXPECT_TRUE(got.Status->Name.empty());
  EXPECT_TRUE(got.Error.ok());
}

TEST(PodStatusCache, AnswersAtOnceOnlyWhenStrictlyNewer) {
  auto c = NewCache();
  c->Set("u", StatusNamed("u", "first"), base::UnknownError("boom"), At(10));
  // The entry at 10 is newer than 9, so this returns on the test's own thread without parking.
  auto now = c->GetNewerThan("u", At(9));
  EXPECT_EQ(now.Status->Name, "first");
  EXPECT_EQ(now.Error.message(), "boom") << "the stored error travels beside the status";

  Reader equal(*c, "u", At(10));
  // The short wait also gives the reader time to park: arriving after the Set at 10 below, it
  // would find an equal time and wait on.
  EXPECT_FALSE(equal.Ready(50ms)) << "modified equal to the minimum is not newer";
  c->Set("u", StatusNamed("u", "second"), base::OkStatus(), At(10));
  EXPECT_EQ(equal.Take().Status->Name, "second") << "a Set at exactly the minimum wakes";
}

TEST(PodStatusCache, GlobalTimestampAnswersForPodsWithoutEntry) {
  auto c = NewCache();
  c->UpdateTime(At(20));
  // 20 is past 19, so a pod without an entry gets the default status, which carries its UID.
  EXPECT_EQ(c->GetNewerThan("none", At(19)).Status->ID, "none");
  c->UpdateTime(At(5));  // an older time replaces the newer one
  // The global time is now 5, not past 10, so the reader parks until the update at exactly 10.
  Reader r(*c, "none", At(10));
  EXPECT_FALSE(r.Ready(50ms));
  c->UpdateTime(At(10));
  EXPECT_EQ(r.Take().Status->ID, "none");
}

TEST(PodStatusCache, ReadersWokenInTurn) {
  auto c = NewCache();
  Reader first(*c, "u", At(10));
  Reader second(*c, "u", At(20));
  Reader other(*c, "v", At(10));
  c->Set("u", StatusNamed("u", "at15"), base::OkStatus(), At(15));
  // Holds whichever thread is faster: a reader parked at 10 is woken by 15, and one that comes
  // later finds 15 newer than 10.
  EXPECT_EQ(first.Take().Status->Name, "at15");
  EXPECT_FALSE(second.Ready(50ms));
  c->Delete("v");
  EXPECT_FALSE(other.Ready(50ms)) << "Delete wakes nobody";
  c->UpdateTime(At(20));
  EXPECT_EQ(second.Take().Status->Name, "at15") << "the entry stored at 15";
  EXPECT_EQ(other.Take().Status->ID, "v");
}

TEST(PodStatusCache, StopEndsWait) {
  auto c = NewCache();
  std::stop_source stop;
  auto f = std::async(std::launch::async, [&] { return c->GetNewerThan("u", At(1), stop.get_token()); });
  // The stop may come before the wait begins or during it; both must end it as Cancelled.
  stop.request_stop();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get().Error.code(), base::Code::kCancelled);
}

TEST(RuntimeCache, RefreshesWhenStaleAndRetriesAfterFailure) {
  base::clock::FakeClock clock;
  int calls = 0;
  bool fail = false;
  auto rc = NewRuntimeCache(
      [&](bool all) -> base::Result<std::vector<PodPtr>> {
        EXPECT_FALSE(all) << "running pods only";
        ++calls;
        if (fail) return base::Unavailable("runtime down");
        // The pod's ID is the number of the call that made it, so a test can tell which refresh a
        // list came from.
        return std::vector<PodPtr>{std::make_shared<Pod>(Pod{std::to_string(calls), "p", "ns", {}, {}})};
      },
      &clock);
  ASSERT_TRUE(rc->GetPods().ok());
  clock.Step(2s);
  auto same = rc->GetPods();
  EXPECT_EQ(calls, 1) << "exactly 2 s is still fresh";
  EXPECT_EQ((*same)[0]->ID, "1");

  // One millisecond past the 2 s makes the list stale. The two failures are calls 2 and 3, and the
  // success after them is call 4.
  clock.Step(1ms);
  fail = true;
  EXPECT_FALSE(rc->GetPods().ok());
  EXPECT_FALSE(rc->GetPods().ok());
  EXPECT_EQ(calls, 3) << "a failed refresh is tried again";
  fail = false;
  EXPECT_EQ((*rc->GetPods())[0]->ID, "4");

  // The fake clock stands still here, so call 4 was taken at exactly this time; asking for 1 ns
  // later forces call 5.
  Time taken = clock.Now();
  ASSERT_TRUE(rc->ForceUpdateIfOlder(taken).ok());
  EXPECT_EQ(calls, 4) << "a list taken at the given time is not older";
  ASSERT_TRUE(rc->ForceUpdateIfOlder(taken + 1ns).ok());
  EXPECT_EQ(calls, 5);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::container
