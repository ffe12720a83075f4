/*
 * Checks loops, jitter, back-off and polls against a FakeClock by recording the fake time of each
 * run or check. Calls that block on the clock run on a second thread while Drive, or the test
 * itself, steps the time; calls that must return without waiting are made directly, so a wrong
 * wait would hang them. The last tests exercise TickSource and WaitFor without a clock.
 */
#include "machinery/util/wait/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "machinery/util/runtime/runtime.h"

namespace unicorv::machinery::util::wait {
namespace {

using clock::FakeClock;
using clock::Time;
using std::chrono::seconds;
using ::testing::ElementsAre;

// Offsets of the recorded times from the clock's start.
std::vector<Duration> Offsets(const std::vector<Time>& times, Time start) {
  std::vector<Duration> out;
  for (Time t : times) out.push_back(t - start);
  return out;
}

// Runs fn on a thread and moves the fake clock by `step` whenever the code
// under test waits on it and `ready()` holds, until fn returns.
template <typename R>
R Drive(FakeClock& clk, Duration step, std::function<R()> fn,
        std::function<bool()> ready = [] { return true; }) {
  std::atomic<bool> finished{false};
  std::promise<R> result;
  std::thread t([&] {
    // Set before finished, so the result is there once the loop below ends.
    result.set_value(fn());
    finished = true;
  });
  while (!finished) {
    // Stepping only while something waits keeps time still for a sliding loop during its run. A
    // poll's ticker stays armed while the condition runs, so there the clock can move more than
    // one step between a tick and its check.
    if (clk.Waiters() > 0 && ready()) {
      clk.Step(step);
    } else {
      std::this_thread::yield();
    }
  }
  t.join();
  return result.get_future().get();
}

TEST(JitterUntilTest, RaisedStopRunsNothing) {
  std::stop_source stop;
  stop.request_stop();
  int runs = 0;
  FakeClock clk;
  JitterUntil([&] { ++runs; }, seconds(1), 0.5, true, stop.get_token(), clk);
  EXPECT_EQ(runs, 0);
}

TEST(JitterUntilTest, PeriodZeroRunsAgainAtOnceUntilStopRaisedDuringARun) {
  std::stop_source stop;
  int runs = 0;
  FakeClock clk;
  Until(
      [&] {
        if (++runs == 5) stop.request_stop();  // f finishes, and is not started again
      },
      Duration(0), stop.get_token(), clk);
  EXPECT_EQ(runs, 5);
}

TEST(JitterUntilTest, SlidingMeasuresThePeriodFromTheEndOfEachRun) {
  FakeClock clk;
  Time start = clk.Now();
  for (bool sliding : {true, false}) {
    SCOPED_TRACE(sliding);
    // Puts the second pass back at the same origin, since the first one moved the clock.
    clk.SetTime(start);
    std::stop_source stop;
    std::vector<Time> starts;
    auto f = [&] {
      starts.push_back(clk.Now());
      clk.Step(seconds(3));  // each run lasts 3 s, longer than the period
      if (starts.size() == 3) stop.request_stop();
    };
    if (sliding) {
      // The pause starts after each run: move the clock while the loop waits.
      Drive<int>(clk, seconds(2), [&] {
        Until(f, seconds(2), stop.get_token(), clk);
        return 0;
      });
    } else {
      // The timer runs during f, which itself moves the clock past it.
      NonSlidingUntil(f, seconds(2), stop.get_token(), clk);
    }
    if (sliding) {
      // A 3 s run and then a 2 s pause put the starts 5 s apart.
      EXPECT_THAT(Offsets(starts, start), ElementsAre(seconds(0), seconds(5), seconds(10)));
    } else {
      // The 2 s timer expires inside the 3 s run, so the next run starts as soon as f returns, 3 s
      // after the last start.
      EXPECT_THAT(Offsets(starts, start), ElementsAre(seconds(0), seconds(3), seconds(6)));
    }
  }
}

TEST(JitterUntilTest, JitteredPausesAreDrawnAfreshWithinBounds) {
  FakeClock clk;
  std::stop_source stop;
  std::vector<Time> ends;
  Time start = clk.Now();
  Drive<int>(clk, std::chrono::milliseconds(100), [&] {
    JitterUntil(
        [&] {
          // f takes no fake time, so the gap between two entries is the pause alone.
          ends.push_back(clk.Now());
          if (ends.size() == 20) stop.request_stop();
        },
        seconds(1), 1.2, true, stop.get_token(), clk);
    return 0;
  });
  std::set<Duration> pauses;
  for (size_t i = 1; i < ends.size(); ++i) {
    Duration pause = ends[i] - ends[i - 1];
    EXPECT_GE(pause, seconds(1));
    EXPECT_LE(pause, std::chrono::milliseconds(2300));  // 2.2 periods, rounded up to a step
    pauses.insert(pause);
  }
  // A set keeps distinct values only: 19 pauses from a single draw would leave one entry.
  EXPECT_GT(pauses.size(), 1u) << "a fresh draw every pass";
  (void)start;
}

TEST(JitterUntilTest, PanicInARunIsReportedAndTheLoopGoesOnWhenCrashingIsOff) {
  runtime::SetCrashOnPanic(false);
  FakeClock clk;
  std::stop_source stop;
  int runs = 0;
  Until(
      [&] {
        // Raised before the throw, because nothing after the throw runs. The third run therefore
        // still ends the loop, and the first two show that it survives an exception.
        if (++runs == 3) stop.request_stop();
        throw std::runtime_error("run failed");
      },
      Duration(0), stop.get_token(), clk);
  // Restored for the tests that follow, as the setting is not tied to this loop.
  runtime::SetCrashOnPanic(true);
  EXPECT_EQ(runs, 3);
}

// A stale expiry the loop never took would end its next wait at once.
TEST(ResetOrReuseTimerTest, OneTimerReArmedWithoutAStaleExpiry) {
  FakeClock clk;
  std::unique_ptr<clock::Timer> timer;
  ResetOrReuseTimer(timer, std::chrono::milliseconds(5), false, clk);
  ASSERT_NE(timer, nullptr);
  clock::Timer* first = timer.get();
  clk.Step(std::chrono::milliseconds(5));  // fired, not taken
  // Passing false says that the loop has not taken the expiry, so the call itself must remove it.
  ResetOrReuseTimer(timer, std::chrono::milliseconds(10), false, clk);
  EXPECT_EQ(timer.get(), first);
  // No time has passed since re-arming, so a value here could only be the old 5 ms expiry.
  EXPECT_FALSE(timer->C().TryReceive().has_value());
  // Nine of the ten milliseconds: the new wait counts in full from the re-arming, and only the
  // next step completes it.
  clk.Step(std::chrono::milliseconds(9));
  EXPECT_FALSE(timer->C().TryReceive().has_value());
  clk.Step(std::chrono::milliseconds(1));
  EXPECT_TRUE(timer->C().TryReceive().has_value());
}

TEST(JitterTest, StaysWithinItsBounds) {
  struct Case {
    Duration d;
    double factor;
    Duration lo, hi;  // [lo, hi)
  };
  // Factors 0 and -3 both count as 1.0, hence [10 s, 20 s). A zero duration has nothing to scale
  // and must stay zero, which the half-open range writes as [0, 1).
  for (const Case& c : {Case{seconds(10), 0, seconds(10), seconds(20)},
                        Case{seconds(10), -3, seconds(10), seconds(20)},
                        Case{seconds(10), 0.5, seconds(10), seconds(15)},
                        Case{Duration(0), 0.5, Duration(0), Duration(1)}}) {
    for (int i = 0; i < 200; ++i) {
      Duration got = Jitter(c.d, c.factor);
      EXPECT_GE(got, c.lo);
      EXPECT_LT(got, c.hi);
    }
  }
}

TEST(ExponentialBackoffTest, StepsBoundTheChecksAndPausesGrow) {
  FakeClock clk;
  Time start = clk.Now();
  std::vector<Time> checks;
  auto never = [&] {
    checks.push_back(clk.Now());
    // The default result is not done and carries no error, so the back-off keeps going until its
    // steps run out.
    return ConditionResult{};
  };
  // Zero steps: timed out without a single check. This call and the next need no Drive, since the
  // first pause would come before a second check.
  EXPECT_TRUE(IsConditionTimedOut(ExponentialBackoff({seconds(1), 2, 0, 0}, never, clk)));
  EXPECT_TRUE(checks.empty());
  EXPECT_TRUE(IsConditionTimedOut(ExponentialBackoff({seconds(1), 2, 0, 1}, never, clk)));
  EXPECT_EQ(checks.size(), 1u) << "one check, no pause";
  checks.clear();
  base::Status s = Drive<base::Status>(clk, seconds(1), [&] {
    return ExponentialBackoff({seconds(1), 2, 0, 4}, never, clk);
  });
  EXPECT_TRUE(IsConditionTimedOut(s));
  // Pauses of 1, 2 and 4 s between four checks give the running sums 0, 1, 3 and 7.
  EXPECT_THAT(Offsets(checks, start), ElementsAre(seconds(0), seconds(1), seconds(3), seconds(7)));
}

// Every operation ends with the condition's error, even when it also reports done.
TEST(ConditionErrorTest, EndsEveryOperation) {
  FakeClock clk;
  base::Status boom = base::Internal("boom");
  // Done and failed at once: an operation that looked at done first would return OK here.
  auto cond = [&] { return ConditionResult{true, boom}; };
  std::stop_source never;
  std::vector<std::function<base::Status()>> ops = {
      [&] { return ExponentialBackoff({seconds(1), 2, 0, 3}, cond, clk); },
      [&] { return Poll(seconds(1), seconds(10), cond, clk); },
      [&] { return PollImmediate(seconds(1), seconds(10), cond, clk); },
      [&] { return PollInfinite(seconds(1), cond, clk); },
      [&] { return PollUntil(seconds(1), cond, never.get_token(), clk); },
  };
  for (size_t i = 0; i < ops.size(); ++i) {
    // The back-off and PollImmediate fail on their immediate check; the other polls need the clock
    // moved to their first tick.
    EXPECT_EQ(Drive<base::Status>(clk, seconds(1), ops[i]), boom) << "operation " << i;
  }
}

TEST(PollTest, FirstCheckComesOneIntervalAfterTheCall) {
  FakeClock clk;
  Time start = clk.Now();
  std::vector<Time> checks;
  base::Status s = Drive<base::Status>(clk, seconds(1), [&] {
    return Poll(seconds(1), Duration(0), [&] {
      checks.push_back(clk.Now());
      return ConditionResult{true, {}};
    }, clk);
  });
  EXPECT_TRUE(s.ok());
  ASSERT_EQ(checks.size(), 1u);
  // Not an exact match, because Drive may step again before the condition reads the clock.
  EXPECT_GE(checks[0] - start, seconds(1));
  EXPECT_EQ((checks[0] - start) % seconds(1), Duration(0)) << "checks fall on ticks";
}

TEST(PollTest, TimeoutShorterThanIntervalChecksOnceAtTheTimeout) {
  for (bool holds : {true, false}) {
    FakeClock clk;
    Time start = clk.Now();
    std::vector<Time> checks;
    // Run without Drive so that the clock moves exactly once and the check's time can be compared
    // exactly.
    auto run = std::async(std::launch::async, [&] {
      return Poll(seconds(10), seconds(3), [&] {
        checks.push_back(clk.Now());
        return ConditionResult{holds, {}};
      }, clk);
    });
    // Both must be armed first: a step taken before the time-out timer exists would not count
    // towards it, and the poll would stay blocked.
    clk.BlockUntilWaiters(2);  // ticker and time-out
    clk.Step(seconds(3));
    base::Status s = run.get();
    // At 3 s the 10 s ticker has not fired, so the single check is the one made after the source
    // closed, and its result decides the status.
    EXPECT_EQ(s.ok(), holds);
    if (!holds) {
      EXPECT_TRUE(IsConditionTimedOut(s));
    }
    EXPECT_THAT(Offsets(checks, start), ElementsAre(seconds(3)));
    // This can be asserted right after Poll returns, since dropping the source joins the tick
    // thread, which stops both timers before it ends.
    EXPECT_EQ(clk.Waiters(), 0u) << "the tick task stopped its timers";
  }
}

TEST(PollTest, ImmediateTrueConditionStartsNoTickTask) {
  FakeClock clk;
  int checks = 0;
  EXPECT_TRUE(PollImmediate(seconds(1), seconds(5), [&] {
    ++checks;
    return ConditionResult{true, {}};
  }, clk).ok());
  EXPECT_EQ(checks, 1);
  // The immediate check settled the poll, so neither a ticker nor a time-out was created.
  EXPECT_EQ(clk.Waiters(), 0u);
}

TEST(PollTest, InfiniteEndsWithTheErrorOfTheThirdCheck) {
  FakeClock clk;
  int checks = 0;
  base::Status s = Drive<base::Status>(clk, seconds(1), [&] {
    return PollInfinite(seconds(1), [&] {
      return ++checks == 3 ? ConditionResult{false, base::Unavailable("third")} : ConditionResult{};
    }, clk);
  });
  EXPECT_EQ(s, base::Unavailable("third"));
  EXPECT_EQ(checks, 3);
}

TEST(PollUntilTest, RaisedStopChecksOnceAtOnce) {
  for (bool holds : {true, false}) {
    FakeClock clk;
    std::stop_source stop;
    stop.request_stop();
    int checks = 0;
    // Called directly although nobody moves the clock: the raised stop alone closes the source,
    // and the check after the close decides.
    base::Status s = PollUntil(seconds(1), [&] {
      ++checks;
      return ConditionResult{holds, {}};
    }, stop.get_token(), clk);
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(s.ok(), holds);
    if (!holds) {
      EXPECT_TRUE(IsConditionTimedOut(s));
    }
  }
}

// Ticks are not buffered: one offered while nobody waits is lost, so ticks
// that fall due while the condition runs never pile up.
TEST(TickSourceTest, HandsTicksOnlyToAWaitingConsumer) {
  TickSource src;
  // Must be dropped. If it were kept, the first Take would use it up and the later Offer would
  // satisfy the second Take, which expects the close.
  src.Offer();
  std::thread taker([&] {
    EXPECT_TRUE(src.Take());
    EXPECT_FALSE(src.Take()) << "closed";
    EXPECT_FALSE(src.Take()) << "and closed for good";
  });
  while (!src.ConsumerWaitingForTest()) std::this_thread::yield();
  src.Offer();
  while (!src.ConsumerWaitingForTest()) std::this_thread::yield();
  // The wait above ends only when the taker has used its tick and blocked again, so this close has
  // to wake a blocked Take.
  src.Close();
  taker.join();
}

TEST(WaitForTest, ChecksOnceMoreAfterTheSourceCloses) {
  struct Closed : TickSource {
    // Closed before anyone takes from it, so Take returns false at once and WaitFor makes just its
    // final check.
    Closed() { Close(); }
  };
  int checks = 0;
  WaitFunc closed = [](std::stop_token) { return std::make_shared<Closed>(); };
  // Holds on the first check only, so OK shows that the result of the check after the close is
  // used.
  EXPECT_TRUE(WaitFor(closed, [&] { return ConditionResult{++checks == 1, {}}; }, {}).ok());
  EXPECT_TRUE(IsConditionTimedOut(WaitFor(closed, [] { return ConditionResult{}; }, {})));
  EXPECT_EQ(ErrConditionTimedOut().message(), "timed out waiting for the condition");
}

}  // namespace
}  // namespace unicorv::machinery::util::wait
