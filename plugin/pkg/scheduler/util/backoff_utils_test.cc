#include "plugin/pkg/scheduler/util/backoff_utils.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/testing/log_capture.h"
#include "machinery/apis/meta/v1/time.h"

namespace unicorv::plugin::pkg::scheduler::util {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  std::shared_ptr<base::clock::FakeClock> clock = std::make_shared<base::clock::FakeClock>();
  PodBackoff backoff{clock, 1s, 60s};
  const machinery::types::NamespacedName pod{"ns", "p"};

  // One wait of the pod's entry, driven by the fake clock; returns the delay waited.
  Duration WaitOnce() {
    auto e = backoff.GetEntry(pod);
    Duration d = e->Backoff();
    bool ok = false;
    std::thread t([&] { ok = e->TryWait(backoff.MaxDuration()); });
    clock->BlockUntilWaiters(1);
    clock->Step(d);
    t.join();
    EXPECT_TRUE(ok);
    return d;
  }
};

TEST(PodBackoff, DelaysDoubleUpToTheCap) {
  Fixture f;
  std::vector<Duration> got;
  for (int i = 0; i < 9; ++i) got.push_back(f.WaitOnce());
  EXPECT_EQ(got, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
}

TEST(PodBackoff, SecondWaitWhileOneRunsReturnsFalseAtOnce) {
  Fixture f;
  auto e = f.backoff.GetEntry(f.pod);
  bool first = false;
  std::thread t([&] { first = e->TryWait(f.backoff.MaxDuration()); });
  f.clock->BlockUntilWaiters(1);
  EXPECT_FALSE(f.backoff.GetEntry(f.pod)->TryWait(f.backoff.MaxDuration()));
  // The doubling happened when the running wait started.
  EXPECT_EQ(e->Backoff(), 2s);
  f.clock->Step(1s);
  t.join();
  EXPECT_TRUE(first);
}

TEST(PodBackoff, GcDropsOnlyEntriesIdleLongerThanTheMaximum) {
  struct Case {
    const char* name;
    Duration idle;
    Duration next;  // the delay after Gc
  };
  for (const Case& c : {Case{"exactly the maximum stays", 60s, 2s}, Case{"longer is dropped", 61s, 1s}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.WaitOnce();
    (void)f.backoff.GetEntry(f.pod);  // handed out now, with the next delay 2 s
    f.clock->Step(c.idle);
    f.backoff.Gc();
    EXPECT_EQ(f.backoff.GetEntry(f.pod)->Backoff(), c.next);
  }
}

TEST(PodBackoff, IdleTimeCountsFromTheHandOutSoALongWaitExpiresTheEntry) {
  Fixture f;
  for (int i = 0; i < 7; ++i) f.WaitOnce();  // next delay is 60 s
  EXPECT_EQ(f.WaitOnce(), 60s);             // handed out 60 s ago when it ends
  f.clock->Step(1s);
  f.backoff.Gc();
  EXPECT_EQ(f.backoff.GetEntry(f.pod)->Backoff(), 1s);  // starts again
}

// The walk runs at most once a second; an entry it has not dropped yet is
// still expired when handed out.
TEST(PodBackoff, AnEntryExpiredSinceTheLastWalkStartsAgain) {
  Fixture f;
  f.WaitOnce();
  (void)f.backoff.GetEntry(f.pod);  // next delay 2 s
  f.backoff.Gc();                   // walks now, drops nothing
  f.clock->Step(61s);
  EXPECT_EQ(f.backoff.GetEntry(f.pod)->Backoff(), 1s) << "no walk ran since it expired";
}

TEST(PodBackoff, GetEntryReturnsTheSameEntry) {
  Fixture f;
  f.WaitOnce();
  auto a = f.backoff.GetEntry(f.pod);
  EXPECT_EQ(a, f.backoff.GetEntry(f.pod));
  EXPECT_EQ(a->Backoff(), 2s);
  EXPECT_NE(a, f.backoff.GetEntry({"ns", "other"}));
}

// The line names the delay waited and the entry as it stands after the
// doubling, its last hand-out told as a time.
TEST(PodBackoff, BackingOffLineTellsTheDelayAndTheEntry) {
  Fixture f;
  f.clock->Step(1500ms);
  auto e = f.backoff.GetEntry(f.pod);
  const auto handed = f.clock->Now();
  const std::string handed_text =
      machinery::apis::meta::v1::Time::Unix(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(handed.time_since_epoch()).count())
          .String();
  base::testing::ScopedVerbosity v4(4);
  base::testing::LogCapture log;
  ASSERT_TRUE(e->Begin(f.backoff.MaxDuration()));
  e->End();
  EXPECT_TRUE(log.Has("Backing off 1s for pod &{backoff:2s lastUpdate:" + handed_text + " reqInFlight:1}"))
      << ::testing::PrintToString(log.Lines());
}

}  // namespace
}  // namespace unicorv::plugin::pkg::scheduler::util
