/*
 * Steps a FakeClock from the test's own thread, so seconds pass at once and what a move delivered
 * can be checked right after it with TryReceive, which does not wait. Threads come in only where a
 * call blocks or a stop is to arrive meanwhile; for a sleep on the fake clock, BlockUntilWaiters
 * holds the test back until the sleeper's timer is armed. The RealClock cases check no upper bound
 * on the time taken.
 */
#include "base/clock/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace unicorv::base::clock {
namespace {

using std::chrono::seconds;

TEST(FakeClockTest, TimerFiresOnceAtItsDeadline) {
  FakeClock clk;
  Time start = clk.Now();
  auto t = clk.NewTimer(seconds(2));
  clk.Step(seconds(1));
  EXPECT_FALSE(t->C().TryReceive());
  // The deadline itself counts as due: 1 s + 1 s reaches start + 2 s exactly, and the timer fires.
  clk.Step(seconds(1));
  EXPECT_EQ(t->C().TryReceive(), start + seconds(2));
  clk.Step(seconds(10));
  EXPECT_FALSE(t->C().TryReceive());
  EXPECT_FALSE(t->Stop()) << "a fired timer is no longer armed";
}

TEST(FakeClockTest, StopBeforeFiringDeliversNothing) {
  FakeClock clk;
  auto t = clk.NewTimer(seconds(1));
  clk.Step(std::chrono::milliseconds(500));
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  clk.Step(seconds(5));
  EXPECT_FALSE(t->C().TryReceive());
}

TEST(FakeClockTest, StopAfterFiringKeepsThePendingValueAndResetRearms) {
  FakeClock clk;
  auto t = clk.NewTimer(seconds(1));
  clk.Step(seconds(1));
  EXPECT_FALSE(t->Stop());
  EXPECT_FALSE(t->Reset(seconds(3)));
  EXPECT_TRUE(t->C().TryReceive()) << "the earlier delivery is not withdrawn";
  // With the clock at start + 1 s, the first Reset aimed at start + 4 s and this one moves that to
  // start + 2 s. The step to start + 2 s fires it, and the next, to start + 7 s, passes the old
  // deadline.
  EXPECT_TRUE(t->Reset(seconds(1))) << "re-armed and not yet fired";
  clk.Step(seconds(1));
  EXPECT_TRUE(t->C().TryReceive());
  clk.Step(seconds(5));
  EXPECT_FALSE(t->C().TryReceive()) << "the superseded arming never fires";
}

// A stopped timer is out of the queue; armed again it is back in, and its
// end takes it out whichever way it was left.
TEST(FakeClockTest, StoppedTimersRearmAndLeaveTheQueueWhenDestroyed) {
  FakeClock clk;
  int runs = 0;
  auto t = clk.AfterFunc(seconds(1), [&] { ++runs; });
  EXPECT_EQ(clk.Waiters(), 1u);
  EXPECT_TRUE(t->Stop());
  EXPECT_EQ(clk.Waiters(), 0u);
  EXPECT_FALSE(t->Reset(seconds(2))) << "it was stopped";
  EXPECT_EQ(clk.Waiters(), 1u);
  EXPECT_TRUE(t->Stop()) << "armed again by the reset";
  // Leaves the timer armed, so that its destructor has something to withdraw; u below is destroyed
  // already stopped.
  EXPECT_FALSE(t->Reset(seconds(1)));
  t.reset();
  EXPECT_EQ(clk.Waiters(), 0u);
  auto u = clk.AfterFunc(seconds(1), [&] { ++runs; });
  EXPECT_TRUE(u->Stop());
  u.reset();
  clk.Step(seconds(5));
  EXPECT_EQ(runs, 0);
}

TEST(FakeClockTest, AfterFuncRunsOnceWhenDueAndNeverAfterStop) {
  FakeClock clk;
  int runs = 0, stopped_runs = 0;
  auto t = clk.AfterFunc(seconds(2), [&] { ++runs; });
  auto s = clk.AfterFunc(seconds(2), [&] { ++stopped_runs; });
  clk.Step(seconds(1));
  EXPECT_TRUE(s->Stop());
  EXPECT_EQ(runs, 0);
  clk.Step(seconds(1));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(t->C().TryReceive()) << "a function timer delivers nothing";
  // False, as the timer fired at 2 s; it is now due at 3 s, and the step to 7 s runs it just once
  // more.
  EXPECT_TRUE(!t->Reset(seconds(1)));
  clk.Step(seconds(5));
  EXPECT_EQ(runs, 2) << "Reset re-arms the same function";
  EXPECT_EQ(stopped_runs, 0);
  auto now = clk.AfterFunc(seconds(0), [&] { ++runs; });
  EXPECT_EQ(runs, 3) << "a function due at once runs at once";
}

TEST(FakeClockTest, TickerDropsTicksNobodyTook) {
  FakeClock clk;
  auto tk = clk.NewTicker(seconds(1));
  // Five ticks fall due inside this one call, with no receive between them: the first fills the
  // channel and the other four are dropped.
  clk.Step(seconds(5));
  EXPECT_TRUE(tk->C().TryReceive());
  EXPECT_FALSE(tk->C().TryReceive());
  clk.Step(seconds(1));
  EXPECT_TRUE(tk->C().TryReceive());
  tk->Stop();
  clk.Step(seconds(1));
  EXPECT_FALSE(tk->C().TryReceive());
  EXPECT_EQ(clk.Waiters(), 0u);
}

TEST(FakeClockTest, SleepReturnsOnceTheClockPassesItsEnd) {
  FakeClock clk;
  Time start = clk.Now();
  std::thread sleeper([&] { clk.Sleep(seconds(3)); });
  // Were the clock moved before the sleep was armed, the sleep would end at start + 6 s, which no
  // step reaches, and join would hang.
  clk.BlockUntilWaiters(1);
  clk.Step(seconds(3));
  sleeper.join();
  EXPECT_EQ(clk.Since(start), seconds(3));
  clk.Sleep(seconds(0));  // no wait at all
}

TEST(FakeClockTest, SleepEndsEarlyOnStop) {
  FakeClock clk;
  std::stop_source stop;
  bool slept = true;
  std::thread sleeper([&] { slept = clk.Sleep(seconds(3), stop.get_token()); });
  clk.BlockUntilWaiters(1);
  stop.request_stop();
  sleeper.join();
  EXPECT_FALSE(slept);
  EXPECT_EQ(clk.Waiters(), 0u) << "the sleep's timer is withdrawn";
  EXPECT_FALSE(clk.Sleep(seconds(0), stop.get_token())) << "a stopped token does not sleep";
}

TEST(FakeClockTest, SteadyTimeMovesWithTheClockButNeverBack) {
  FakeClock clk;
  SteadyTime s0 = clk.SteadyNow();
  clk.Step(seconds(5));
  EXPECT_EQ(clk.Since(s0), seconds(5));
  // Wall time drops to 55 s before the start while steady time stays at s0 + 5 s; the next step
  // moves both on by 1 s.
  clk.SetTime(clk.Now() - seconds(60));
  EXPECT_EQ(clk.SteadyNow(), s0 + seconds(5));
  clk.Step(seconds(1));
  EXPECT_EQ(clk.SteadyNow(), s0 + seconds(6));
}

TEST(FakeClockTest, SinceTheZeroTimeIsTheLongestDuration) {
  FakeClock clk;
  EXPECT_EQ(clk.Since(Time{}), Duration::max());
  // A time just after the zero time is measured as usual.
  EXPECT_EQ(clk.Since(Time{} + std::chrono::nanoseconds(1)), clk.Now() - Time{} - std::chrono::nanoseconds(1));
  EXPECT_EQ(clk.Since(clk.Now() - seconds(5)), seconds(5));
  clk.Step(seconds(2));
  EXPECT_EQ(clk.Since(Time{}), Duration::max());
  EXPECT_EQ(RealClock::Get().Since(Time{}), Duration::max());
  // The steady clock has no "never": its epoch is an ordinary point.
  EXPECT_NE(clk.Since(SteadyTime{}), Duration::max());
}

TEST(SelectTest, TakesTheReadyChannelOrReturnsOnStop) {
  TimeChannel a, b;
  Time t(seconds(7));
  ASSERT_TRUE(b.TrySend(t));
  EXPECT_FALSE(b.TrySend(t)) << "room for one value";
  Time got;
  // The null entry still takes up an index, so b is 2, not 1.
  EXPECT_EQ(Select({}, {&a, nullptr, &b}, &got), 2);
  EXPECT_EQ(got, t);

  std::stop_source stop;
  // The stop may come before or during Select; a stays empty, so either way gives -1.
  std::thread raiser([&] { stop.request_stop(); });
  EXPECT_EQ(Select(stop.get_token(), {&a}), -1);
  raiser.join();

  std::thread sender([&] { a.TrySend(t); });
  EXPECT_EQ(a.Receive(), t);
  sender.join();
}

TEST(RealClockTest, TimersFireAndSinceMeasuresElapsedTime) {
  RealClock& clk = RealClock::Get();
  EXPECT_GE(clk.Since(clk.Now() - seconds(2)), seconds(2));
  auto t = clk.NewTimer(std::chrono::milliseconds(1));
  EXPECT_TRUE(t->C().Receive());
  EXPECT_TRUE(clk.After(std::chrono::milliseconds(1))->Receive());
  auto stopped = clk.NewTimer(seconds(3600));
  EXPECT_TRUE(stopped->Stop());
  EXPECT_TRUE(clk.Sleep(std::chrono::milliseconds(1)));
  std::atomic<bool> ran{false};
  TimeChannel done;
  // f is declared after ran and done, so it is destroyed first, and its destructor returns only
  // once the callback is over: the callback cannot touch a local that is gone. Setting ran before
  // the send makes it visible after Receive.
  auto f = clk.AfterFunc(std::chrono::milliseconds(1), [&] {
    ran = true;
    done.TrySend(Time());
  });
  EXPECT_TRUE(done.Receive());
  EXPECT_TRUE(ran);
}

TEST(RealClockTest, SleepEndsOnStop) {
  RealClock& clk = RealClock::Get();
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(clk.Sleep(seconds(3600), stop.get_token()));
  stopper.join();
}

}  // namespace
}  // namespace unicorv::base::clock
