/*
 * Runs Periodic loops, mostly on a FakeClock, and checks when runs start, that they do not overlap
 * and that stopping is final. Runs supplies the looped function: it records the fake time at which
 * a run starts and can hold that run open while the test moves the clock. Before a step meant to
 * end a pause, the tests wait for an armed timer, because time that passes earlier would not count
 * towards that pause. The last two tests use the real clock and the shared pool.
 */
#include "machinery/util/wait/periodic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/testing/held_runs.h"

namespace unicorv::machinery::util::wait {
namespace {

using clock::FakeClock;
using clock::Time;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Real time, not fake-clock time: it bounds how long a broken loop can hang a test.
constexpr auto kDeadline = std::chrono::seconds(30);

// The times of f's runs, read off the fake clock, and a gate f can be held at.
class Runs {
 public:
  explicit Runs(FakeClock& clk) : clk_(clk) {}
  // The function captures this, so the Runs must outlive the loop; the tests declare it before the
  // Periodic, which is then destroyed first.
  std::function<void()> Fn() {
    return [this] {
      base::MutexLock l(mu_);
      // Recorded before the gate, so a held run already shows in At() with its start time.
      at_.push_back(clk_.Now());
      ++running_;
      cv_.NotifyAll();
      // The wait releases mu_, which lets the test call At, Running and Hold while the run is
      // held.
      cv_.Wait(l, [&]() REQUIRES(mu_) { return !held_; });
      --running_;
      cv_.NotifyAll();
    };
  }
  void Hold(bool h) {
    base::MutexLock l(mu_);
    held_ = h;
    cv_.NotifyAll();
  }
  // Waits until f has run n times (and, with `done`, returned); fails
  // saying so at the deadline.
  void AwaitRuns(size_t n, bool done = true) {
    base::MutexLock l(mu_);
    // With `done` it is not enough that run n started: no run may be under way when the predicate
    // is checked.
    bool ok = cv_.WaitFor(l, kDeadline, [&]() REQUIRES(mu_) { return at_.size() >= n && (!done || running_ == 0); });
    ASSERT_TRUE(ok) << "waited for run " << n << ", saw " << at_.size();
  }
  std::vector<Time> At() {
    base::MutexLock l(mu_);
    return at_;
  }
  int Running() {
    base::MutexLock l(mu_);
    return running_;
  }

 private:
  FakeClock& clk_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<Time> at_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
  bool held_ GUARDED_BY(mu_) = false;
};

// Moves the clock in small steps until f has run `n` times; the offset of
// each run from the start, at the steps' resolution.
std::vector<milliseconds> Drive(FakeClock& clk, Runs& runs, size_t n, milliseconds step) {
  Time start = clk.Now();
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (runs.At().size() < n && std::chrono::steady_clock::now() < deadline) {
    size_t seen = runs.At().size();
    // A step taken with no timer armed would stretch the pause being measured. This also covers a
    // run that the last step started but that had not recorded itself when the sizes were
    // compared: in a sliding loop the timer is armed again only after f ends, so the clock stands
    // still until then.
    clk.BlockUntilWaiters(1);
    clk.Step(step);
    // A run the step started re-arms before the next step.
    if (runs.At().size() == seen) continue;
    runs.AwaitRuns(runs.At().size());
  }
  std::vector<milliseconds> out;
  for (Time t : runs.At()) out.push_back(std::chrono::duration_cast<milliseconds>(t - start));
  return out;
}

TEST(PeriodicTest, KeepsThePeriodAndTheJitterOnTheFakeClock) {
  struct Case {
    double jitter;
    milliseconds lo, hi;  // bounds of each pause
  };
  // With jitter 0.5 a pause lies in [1000, 1500) ms. Drive sees it rounded up to its 10 ms step,
  // so a draw of 1234 ms reads as 1240 and the upper bound is inclusive.
  for (Case c : {Case{0.0, milliseconds(1000), milliseconds(1000)},
                 Case{0.5, milliseconds(1000), milliseconds(1500)}}) {
    SCOPED_TRACE(c.jitter);
    FakeClock clk;
    Runs runs(clk);
    Periodic p(runs.Fn(), {.period = seconds(1), .jitter = c.jitter}, clk);
    runs.AwaitRuns(1);
    std::vector<milliseconds> at = Drive(clk, runs, 8, milliseconds(10));
    ASSERT_EQ(at.size(), 8u);
    EXPECT_EQ(at[0], milliseconds(0)) << "the first run starts at once";
    std::vector<milliseconds> pauses;
    for (size_t i = 1; i < at.size(); ++i) {
      milliseconds d = at[i] - at[i - 1];
      pauses.push_back(d);
      EXPECT_GE(d, c.lo) << i;
      EXPECT_LE(d, c.hi) << i;
    }
    if (c.jitter > 0) {
      // Drawn afresh each time: seven equal draws would mean one draw.
      EXPECT_NE(std::count(pauses.begin(), pauses.end(), pauses[0]), static_cast<long>(pauses.size()));
    }
  }
}

TEST(PeriodicTest, ARunDueDuringALongOneStartsWhenItEndsAndNeverTwoAtOnce) {
  FakeClock clk;
  Runs runs(clk);
  // Set before the loop exists, since the first run starts at once and would otherwise slip past
  // the gate.
  runs.Hold(true);
  Periodic p(runs.Fn(), {.period = seconds(1), .sliding = false}, clk);
  runs.AwaitRuns(1, /*done=*/false);
  clk.BlockUntilWaiters(1);  // not sliding: armed before f runs
  clk.Step(seconds(3));      // two periods pass while f runs
  // A second run started by the timer that fell due would raise this to 2.
  EXPECT_EQ(runs.Running(), 1);
  runs.Hold(false);
  runs.AwaitRuns(2);
  std::vector<Time> at = runs.At();
  // The clock stands at 3 s when the gate opens, so the second run reads 3 s. Nothing steps the
  // clock again, so a loop that began a new pause after the long run would never reach run 2.
  EXPECT_EQ(at[1] - at[0], seconds(3)) << "started as soon as the long run ended";
}

TEST(PeriodicTest, SlidingPauseRunsFromTheEndOfTheRun) {
  FakeClock clk;
  Runs runs(clk);
  runs.Hold(true);
  Periodic p(runs.Fn(), {.period = seconds(1)}, clk);
  runs.AwaitRuns(1, /*done=*/false);
  EXPECT_EQ(clk.Waiters(), 0u) << "sliding: nothing armed while f runs";
  // These 5 s pass with nothing armed and must not count towards the pause, which starts only once
  // the gate opens.
  clk.Step(seconds(5));
  runs.Hold(false);
  runs.AwaitRuns(1);
  clk.BlockUntilWaiters(1);
  // One millisecond short of the 1 s pause; the next step completes it.
  clk.Step(milliseconds(999));
  EXPECT_EQ(runs.At().size(), 1u);
  clk.Step(milliseconds(1));
  runs.AwaitRuns(2);
}

TEST(PeriodicTest, StopWaitsForTheRunningCallAndNothingRunsAfter) {
  FakeClock clk;
  Runs runs(clk);
  runs.Hold(true);
  auto p = std::make_unique<Periodic>(runs.Fn(), Periodic::Options{.period = seconds(1), .sliding = false}, clk);
  runs.AwaitRuns(1, /*done=*/false);
  std::atomic<bool> stopped{false};
  // Stop blocks while the run is held, so it needs its own thread: this one has to open the gate.
  std::thread stopper([&] {
    p->Stop();
    stopped = true;
  });
  // Stop disarms first, then waits for the run under way.
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (clk.Waiters() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // This works because the loop is not sliding: its timer was armed before f, so the waiter count
  // falling to zero shows that Stop is under way while f is still held.
  ASSERT_EQ(clk.Waiters(), 0u) << "waited for Stop to disarm the timer";
  EXPECT_FALSE(stopped);
  runs.Hold(false);
  stopper.join();
  EXPECT_EQ(runs.Running(), 0);
  clk.Step(seconds(10));
  p.reset();
  EXPECT_EQ(runs.At().size(), 1u);
}

TEST(PeriodicTest, TheStopTokenEndsTheLoopAndTheFirstRunMayWaitAPause) {
  FakeClock clk;
  Runs runs(clk);
  std::stop_source stop;
  Periodic p(runs.Fn(), {.period = seconds(1), .now = false}, clk, stop.get_token());
  clk.BlockUntilWaiters(1);
  EXPECT_EQ(runs.At().size(), 0u) << "no run before the first pause";
  clk.Step(seconds(1));
  runs.AwaitRuns(1);
  clk.BlockUntilWaiters(1);
  // Raised while a pause is armed; the step then moves the clock past that pause, and still no run
  // may start.
  stop.request_stop();
  clk.Step(seconds(10));
  // Once Stop has returned no run can be under way, so the count read next is final.
  p.Stop();
  EXPECT_EQ(runs.At().size(), 1u) << "a run after the stop was requested";

  std::stop_source before;
  before.request_stop();
  Periodic never(runs.Fn(), {.period = seconds(1)}, clk, before.get_token());
  never.Stop();
  EXPECT_EQ(runs.At().size(), 1u) << "a stop requested before the start runs nothing";
}

TEST(PeriodicTest, StopFromInsideTheRunReturnsAtOnce) {
  FakeClock clk;
  std::unique_ptr<Periodic> p;
  base::Mutex mu;
  base::CondVar cv;
  int ran = 0;
  bool ready = false;
  p = std::make_unique<Periodic>(
      [&] {
        base::MutexLock l(mu);
        // The first run may begin on a pool thread before make_unique's result is assigned to p,
        // so f waits here until the test says that p is set.
        cv.Wait(l, [&]() REQUIRES(mu) { return ready; });
        l.Unlock();
        p->Stop();
        l.Lock();
        ++ran;
        cv.NotifyAll();
      },
      Periodic::Options{.period = seconds(1), .sliding = false}, clk);
  {
    base::MutexLock l(mu);
    ready = true;
    cv.NotifyAll();
    ASSERT_TRUE(cv.WaitFor(l, kDeadline, [&]() REQUIRES(mu) { return ran == 1; })) << "waited for the run";
  }
  clk.Step(seconds(10));
  // Destroying the loop waits for the run under way, after which ran can no longer change.
  p.reset();
  base::MutexLock l(mu);
  EXPECT_EQ(ran, 1);
}

TEST(PeriodicTest, RunsOnTheRealClockUntilStopped) {
  std::atomic<int> ran{0};
  base::Mutex mu;
  base::CondVar cv;
  Periodic p(
      [&] {
        // Counted before the lock is taken, so the wake-up cannot be missed: the waiter either
        // sees the new count or is already waiting when the notify comes.
        ++ran;
        base::MutexLock l(mu);
        cv.NotifyAll();
      },
      {.period = milliseconds(1)});
  {
    base::MutexLock l(mu);
    ASSERT_TRUE(cv.WaitFor(l, kDeadline, [&] { return ran.load() >= 5; })) << "waited for five runs";
  }
  p.Stop();
}

// The runs' pool has a fixed budget: loops due at once past it queue and
// start no thread, and each runs once a thread frees.
TEST(PeriodicTest, RunsPastThePoolsBudgetQueueAndStartNoThread) {
  const size_t budget = PeriodicPoolBudget();
  base::testing::HeldRuns runs;
  std::vector<std::unique_ptr<Periodic>> loops;
  // The bound is inclusive and makes budget + 1 loops: a budget of 4 gives 5 loops, one of which
  // must queue. The one-hour period keeps each loop to a single run during the test, so started
  // runs can be compared with loops.
  for (size_t i = 0; i <= budget; ++i) {
    loops.push_back(std::make_unique<Periodic>([&] { EXPECT_TRUE(runs.Enter()); },
                                               Periodic::Options{.period = seconds(3600)}));
  }
  ASSERT_TRUE(runs.WaitStarted(budget));
  EXPECT_GE(PeriodicPool().queued(), 1u) << "a run past the budget started a thread";
  EXPECT_LE(PeriodicPool().threads(), budget);
  runs.Release();
  EXPECT_TRUE(runs.WaitStarted(budget + 1));
  EXPECT_EQ(runs.started(), budget + 1);
  loops.clear();
}

}  // namespace
}  // namespace unicorv::machinery::util::wait
