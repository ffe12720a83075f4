/*
 * Drives Periodic with a fake clock and a small real pool. A test steps the clock, the timer hands
 * a run to the pool, and the run adds to a counter that the test waits on. Since the counter moves
 * inside the run, before the next pause is armed, tests wait for an armed timer before they step a
 * pause to its end.
 */
#include "base/periodic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "base/worker_pool.h"

namespace unicorv::base {
namespace {

using std::chrono::seconds;

// Counts runs; a test waits for a count, never for a time.
class Runs {
 public:
  void Add() {
    base::MutexLock l(mu_);
    ++n_;
    cv_.NotifyAll();
  }
  // True once at least n runs were counted. The 30 s are real time and only bound a failing test.
  bool WaitFor(int n) {
    base::MutexLock l(mu_);
    return cv_.WaitFor(l, seconds(30), [&]() REQUIRES(mu_) { return n_ >= n; });
  }
  int Count() {
    base::MutexLock l(mu_);
    return n_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int n_ GUARDED_BY(mu_) = 0;
};

// Declared before the Periodic in each test, so the clock, pool and counter outlive the loop that
// uses them.
struct Fixture {
  base::clock::FakeClock clock;
  base::WorkerPool pool{base::WorkerPool::Options{.keep = 0, .max_threads = 2}};
  Runs runs;
  // Leaves sliding on and first at zero, so with now false the first run comes after the full 10 s
  // period.
  Periodic::Options Opts(bool now) {
    return Periodic::Options{.period = seconds(10), .now = now, .clock = &clock, .pool = &pool};
  }
};

TEST(PeriodicTest, FirstRunAndEachPauseFromTheEndOfTheLastRun) {
  for (bool now : {true, false}) {
    SCOPED_TRACE(now);
    Fixture fx;
    Periodic p([&](std::stop_token) { return fx.runs.Add(), true; }, fx.Opts(now));
    int want = now ? 1 : 0;
    if (now) ASSERT_TRUE(fx.runs.WaitFor(1));
    for (int i = 0; i < 3; ++i) {
      // Stepping before the timer is set would move time first and count the 10 s from the later
      // moment, so the run would come too late for the steps below.
      fx.clock.BlockUntilWaiters(1);  // the pause is armed
      fx.clock.Step(seconds(10) - std::chrono::nanoseconds(1));
      EXPECT_EQ(fx.runs.Count(), want);
      fx.clock.Step(std::chrono::nanoseconds(1));
      ASSERT_TRUE(fx.runs.WaitFor(++want));
    }
  }
}

TEST(PeriodicTest, ARunThatReturnsFalseEndsTheLoop) {
  Fixture fx;
  Periodic p([&](std::stop_token) { return fx.runs.Add(), false; }, fx.Opts(true));
  ASSERT_TRUE(fx.runs.WaitFor(1));
  // The run may still be returning here. Then the wake only marks another run, and the false
  // result ends the loop before that mark is looked at; if the loop has already ended, the wake
  // does nothing.
  p.Wake();
  p.Stop();
  EXPECT_EQ(fx.clock.Waiters(), 0u);
  EXPECT_EQ(fx.runs.Count(), 1);
}

TEST(PeriodicTest, StopDuringARunRaisesItsTokenAndWaitsForIt) {
  Fixture fx;
  base::Notification started;
  std::atomic<bool> ended{false};
  // Held by pointer so that the test can destroy it and then look at the clock. The destructor
  // stops the loop a second time, which has to be harmless.
  auto p = std::make_unique<Periodic>(
      [&](std::stop_token stop) {
        started.Notify();
        base::Mutex mu;
        base::CondVar cv;
        base::MutexLock l(mu);
        (void)cv.Wait(l, stop, [] { return false; });  // until the stop
        ended = true;
        return true;
      },
      fx.Opts(true));
  ASSERT_TRUE(started.WaitFor(seconds(30)));
  // Stop returns only after the run has ended, so the flag must be set by the next line.
  p->Stop();
  EXPECT_TRUE(ended.load());
  fx.clock.Step(seconds(60));  // no run after the stop
  p.reset();
  EXPECT_EQ(fx.clock.Waiters(), 0u);
}

TEST(PeriodicTest, StopFromInsideARunEndsTheLoop) {
  Fixture fx;
  // The first run can start on a pool thread before the constructor has returned, so it waits for
  // made until self is set.
  Periodic* self = nullptr;
  base::Notification made;
  Periodic p(
      [&](std::stop_token stop) {
        (void)made.WaitFor(seconds(30));
        // Stop sees that it is called on the run's own thread and returns instead of waiting for
        // itself. Returning true below does not revive the loop.
        self->Stop();
        EXPECT_TRUE(stop.stop_requested());
        fx.runs.Add();
        return true;
      },
      fx.Opts(true));
  self = &p;
  made.Notify();
  ASSERT_TRUE(fx.runs.WaitFor(1));
  // Called from outside, this waits until the run has really returned; the count alone rises a
  // little earlier.
  p.Stop();
  fx.clock.Step(seconds(60));
  EXPECT_EQ(fx.runs.Count(), 1);
}

TEST(PeriodicTest, WakeRunsAtOnceAndDuringARunOnceMoreAfterIt) {
  Fixture fx;
  base::Notification in_run;
  base::Notification go;
  Periodic p(
      [&](std::stop_token) {
        fx.runs.Add();
        // Only the first run blocks, which holds it open while the test wakes the loop twice.
        if (fx.runs.Count() == 1) {
          in_run.Notify();
          (void)go.WaitFor(seconds(30));
        }
        return true;
      },
      fx.Opts(false));
  p.Wake();  // no pause: the first run now
  ASSERT_TRUE(in_run.WaitFor(seconds(30)));
  p.Wake();  // during the run: one more right after it
  // Wakes during a run set one flag and are not counted, so two of them still give a single extra
  // run.
  p.Wake();
  go.Notify();
  ASSERT_TRUE(fx.runs.WaitFor(2));
  // The timer seen here may be the one set after the first run or its reset after the second. The
  // clock has not moved between them, so both end 10 s from now.
  fx.clock.BlockUntilWaiters(1);
  EXPECT_EQ(fx.runs.Count(), 2);
  fx.clock.Step(seconds(10));  // the pause runs from the last run's end
  ASSERT_TRUE(fx.runs.WaitFor(3));
}

// A pause chosen after each run: a shorter one, then none that ends by
// itself (the next run waits for a wake), then the period's again.
TEST(PeriodicTest, APauseChosenAfterEachRun) {
  Fixture fx;
  // Atomic because the pause function is called on pool threads.
  std::atomic<int> next{0};
  const base::clock::Duration pauses[] = {seconds(3), base::clock::Duration::max(), seconds(10)};
  Periodic::Options o = fx.Opts(true);
  // Calls give 3 s, then no end, then 10 s; the index stays at 2 from there on.
  o.pause = [&] { return pauses[std::min(next++, 2)]; };
  Periodic p([&](std::stop_token) { return fx.runs.Add(), true; }, o);
  ASSERT_TRUE(fx.runs.WaitFor(1));
  fx.clock.BlockUntilWaiters(1);
  fx.clock.Step(seconds(3));
  ASSERT_TRUE(fx.runs.WaitFor(2)) << "after the 3 s pause";
  fx.clock.Step(seconds(3600));  // nothing armed: no run
  EXPECT_EQ(fx.runs.Count(), 2);
  EXPECT_EQ(fx.clock.Waiters(), 0u);
  // If the second run is still finishing, this marks one more run after it; otherwise it submits
  // one at once, as no timer is armed.
  p.Wake();
  ASSERT_TRUE(fx.runs.WaitFor(3)) << "the wake's run";
  fx.clock.BlockUntilWaiters(1);
  fx.clock.Step(seconds(10));
  ASSERT_TRUE(fx.runs.WaitFor(4));
}

// A first pause of its own: a shorter one, or none that ends by itself (the
// loop rests until a wake); the period's after that.
TEST(PeriodicTest, AFirstPauseOfItsOwn) {
  for (base::clock::Duration first : {base::clock::Duration(seconds(3)), base::clock::Duration::max()}) {
    const bool rests = first == base::clock::Duration::max();
    SCOPED_TRACE(rests ? "rests" : "3 s");
    Fixture fx;
    Periodic::Options o = fx.Opts(false);
    o.first = first;
    Periodic p([&](std::stop_token) { return fx.runs.Add(), true; }, o);
    if (rests) {
      // The constructor itself handles the first pause, and an endless one creates no timer, so
      // this holds without waiting.
      EXPECT_EQ(fx.clock.Waiters(), 0u);
      fx.clock.Step(seconds(3600));
      EXPECT_EQ(fx.runs.Count(), 0);
      p.Wake();
    } else {
      fx.clock.BlockUntilWaiters(1);
      fx.clock.Step(seconds(3) - std::chrono::nanoseconds(1));
      EXPECT_EQ(fx.runs.Count(), 0);
      fx.clock.Step(std::chrono::nanoseconds(1));
    }
    ASSERT_TRUE(fx.runs.WaitFor(1));
    fx.clock.BlockUntilWaiters(1);
    // The own first pause is used once: after the first run the period of 10 s applies, in both
    // cases.
    fx.clock.Step(seconds(10) - std::chrono::nanoseconds(1));
    EXPECT_EQ(fx.runs.Count(), 1);
    fx.clock.Step(std::chrono::nanoseconds(1));
    ASSERT_TRUE(fx.runs.WaitFor(2));
  }
}

}  // namespace
}  // namespace unicorv::base
