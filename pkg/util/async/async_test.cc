/*
 * Checks when the throttled runner runs, delays or merges requests, and that the thread runner can
 * be started again after a stop. Most timing tests call TryRunForTest without the loop and read
 * the timer's channel themselves, so that each step of the fake clock shows whether a run is due.
 * The tests with threads wait on counters instead of sleeping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/log.h"
#include "base/mutex.h"
#include "pkg/util/async/bounded_frequency_runner.h"
#include "pkg/util/async/runner.h"

namespace unicorv::pkg::util::async {
namespace {

using machinery::util::clock::FakeClock;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Counts calls and lets a test wait for a given count.
class Counter {
 public:
  void Inc() {
    base::MutexLock lock(mu_);
    ++n_;
    cv_.NotifyAll();
  }
  // Has no deadline: a call that does not come hangs the test. Since it tests for at least `n`,
  // calls made before the wait count too.
  void WaitFor(int n) {
    base::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return n_ >= n; });
  }
  int Get() {
    base::MutexLock lock(mu_);
    return n_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int n_ GUARDED_BY(mu_) = 0;
};

TEST(BoundedFrequencyRunnerTest, BurstThenThrottledUntilOneMinIntervalAfterTheLastRun) {
  FakeClock clk;
  int runs = 0;
  BoundedFrequencyRunner r("sync-runner", [&] { ++runs; }, seconds(1), seconds(10), 2, clk);
  r.TryRunForTest();
  r.TryRunForTest();
  EXPECT_EQ(runs, 2);
  (void)r.TimerChannelForTest().TryReceive();

  // The burst used both tokens at time zero. After 300ms the bucket holds 0.3 of a token, so the
  // request is refused and the timer set about 700ms ahead: silent at 999ms, fired by 1001ms.
  clk.Step(milliseconds(300));
  r.TryRunForTest();
  EXPECT_EQ(runs, 2) << "third request within the minimum interval is throttled";
  // Rescheduled for one minimum interval after the last run, not earlier.
  clk.Step(milliseconds(699));
  EXPECT_FALSE(r.TimerChannelForTest().TryReceive());
  clk.Step(milliseconds(2));
  ASSERT_TRUE(r.TimerChannelForTest().TryReceive());
  r.TryRunForTest();
  EXPECT_EQ(runs, 3);
}

TEST(BoundedFrequencyRunnerTest, EqualIntervalsLeaveARefusedRequestToThePeriodicRun) {
  FakeClock clk;
  int runs = 0;
  BoundedFrequencyRunner r("r", [&] { ++runs; }, seconds(5), seconds(5), 1, clk);
  r.TryRunForTest();
  (void)r.TimerChannelForTest().TryReceive();
  clk.Step(seconds(1));
  // At 1s the next possible run and the periodic one are both 4s away. As the first is not
  // earlier, the timer set by the first run stays and fires at 5s.
  r.TryRunForTest();
  EXPECT_EQ(runs, 1);
  clk.Step(milliseconds(3999));
  EXPECT_FALSE(r.TimerChannelForTest().TryReceive()) << "not rescheduled early";
  clk.Step(milliseconds(1));
  EXPECT_TRUE(r.TimerChannelForTest().TryReceive()) << "the periodic run is due";
}

// A limiter that refuses although the interval has passed, as a bucket with
// a coarse refill can.
class RefusingLimiter final : public RateLimiter {
 public:
  bool TryAccept() override {
    ++calls;
    return false;
  }
  // Zero claims that a token is ready although TryAccept refuses, so the runner gets no usable
  // wait from its limiter.
  Duration UntilNextToken() override { return Duration::zero(); }
  void Stop() override {}
  int calls = 0;
};

TEST(BoundedFrequencyRunnerTest, RefusedRunPastTheIntervalIsNotReArmedAtZero) {
  FakeClock clk;
  auto limiter = std::make_unique<RefusingLimiter>();
  RefusingLimiter* l = limiter.get();
  BoundedFrequencyRunner r("r", [] {}, seconds(1), seconds(10), std::move(limiter), clk);
  clk.Step(seconds(3));  // the last run (never) is long past
  // Both the interval and the limiter give no wait, so the runner falls back to one minimum
  // interval, 1s.
  r.TryRunForTest();
  EXPECT_FALSE(r.TimerChannelForTest().TryReceive()) << "a timer due at once would make the loop spin";
  clk.Step(seconds(1));
  EXPECT_TRUE(r.TimerChannelForTest().TryReceive());
  EXPECT_EQ(l->calls, 1);
}

TEST(BoundedFrequencyRunnerTest, LoopCoalescesRequestsMadeDuringARun) {
  FakeClock clk;
  Counter started, done;
  base::Mutex gate;
  base::MutexLock hold(gate);
  BoundedFrequencyRunner r(
      "r",
      [&] {
        started.Inc();
        base::MutexLock wait(gate);
        done.Inc();
      },
      Duration::zero(), seconds(100), 1, clk);
  std::jthread loop([&](std::stop_token st) { r.Loop(st); });
  r.Run();
  started.WaitFor(1);
  // The first run has already taken its request, so these five merge into one waiting request and
  // cause one more run. With the last call below that makes three runs, not seven.
  for (int i = 0; i < 5; ++i) r.Run();  // while the first run waits on the gate
  hold.Unlock();
  done.WaitFor(2);
  r.Run();
  done.WaitFor(3);
  loop.request_stop();
  loop.join();
  EXPECT_EQ(done.Get(), 3);
}

TEST(BoundedFrequencyRunnerDeathTest, MaxBelowMinAborts) {
  FakeClock clk;
  // The statement runs in a child process, so logging is set up there and the abort leaves the
  // test process alone.
  EXPECT_DEATH(
      {
        base::InitLogging();
        BoundedFrequencyRunner r("r", [] {}, minutes(1), milliseconds(500), 1, clk);
      },
      "r: maxInterval \\(500ms\\) must be >= minInterval \\(1m0s\\)");
}

TEST(RunnerTest, StartTwiceStartsOnceAndRestartsAfterStop) {
  Counter started, stopped;
  Runner r({[&](std::stop_token st) {
    started.Inc();
    base::Mutex mu;
    base::CondVar cv;
    base::MutexLock lock(mu);
    // The predicate is never true and nobody notifies, so only the stop request ends this wait.
    cv.Wait(lock, st, [] { return false; });
    stopped.Inc();
  }});
  r.Start();
  r.Start();
  started.WaitFor(1);
  r.Stop();
  r.Stop();
  stopped.WaitFor(1);
  EXPECT_EQ(started.Get(), 1);
  r.Start();
  started.WaitFor(2);
  r.Stop();
  stopped.WaitFor(2);
  EXPECT_EQ(started.Get(), 2);
}

}  // namespace
}  // namespace unicorv::pkg::util::async
