#include "base/mutex.h"
#include "hoard/pkg/wait/wait.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "hoard/pkg/wait/timer.h"

namespace unicorv::hoard::pkg::wait {
namespace {

TEST(ListTest, TriggerDeliversOnceAndForgets) {
  List<int> w;
  auto n = w.Register(1);
  EXPECT_TRUE(w.IsRegistered(1));
  std::jthread t([&] { w.Trigger(1, 42); });
  EXPECT_EQ(n->Wait(std::nullopt, {}), Notifier<int>::Outcome::kDelivered);
  EXPECT_EQ(*n->Take(), 42);
  EXPECT_FALSE(w.IsRegistered(1));
  w.Trigger(1, 7);  // unknown now: ignored
  w.Trigger(99, std::nullopt);
}

TEST(ListTest, TriggerWithoutValueWakesWithNothing) {
  List<int> w;
  auto n = w.Register(5);
  w.Trigger(5, std::nullopt);
  EXPECT_EQ(n->Wait(std::nullopt, {}), Notifier<int>::Outcome::kDelivered);
  EXPECT_FALSE(n->Take().has_value());
}

// Only a receiver is handed out by TakeQuick; notifiers stay for Trigger,
// and a receiver still registered takes Trigger's value itself.
TEST(ListTest, TakeQuickHandsOutOnlyReceivers) {
  struct Keep : List<int>::Receiver {
    std::vector<std::optional<int>> got;
    void Receive(std::optional<int> v) override { got.push_back(v); }
  };
  List<int> w;
  auto quick = std::make_shared<Keep>();
  auto other = std::make_shared<Keep>();
  w.RegisterQuick(1, quick);
  w.RegisterQuick(4, other);
  auto slow = w.Register(2);
  EXPECT_EQ(w.TakeQuick(2), nullptr);
  EXPECT_TRUE(w.IsRegistered(2));
  EXPECT_EQ(w.TakeQuick(3), nullptr);
  auto taken = w.TakeQuick(1);
  ASSERT_EQ(taken, quick);
  EXPECT_FALSE(w.IsRegistered(1));
  EXPECT_EQ(w.TakeQuick(1), nullptr);
  EXPECT_TRUE(quick->got.empty());
  w.Trigger(2, 5);
  EXPECT_EQ(*slow->Take(), 5);
  w.Trigger(4, 6);
  w.Trigger(4, 7);  // forgotten: ignored
  EXPECT_EQ(other->got, (std::vector<std::optional<int>>{6}));
  w.RegisterQuick(5, other);
  w.TriggerAll(std::nullopt);
  EXPECT_EQ(other->got, (std::vector<std::optional<int>>{6, std::nullopt}));
  EXPECT_FALSE(w.IsRegistered(5));
}

TEST(ListDeathTest, DuplicateIdEndsTheProcess) {
  EXPECT_DEATH(
      {
        spdlog::set_default_logger(spdlog::stderr_logger_st("death"));
        List<int> w;
        auto a = w.Register(0xabc);
        auto b = w.Register(0xabc);
      },
      "dup id abc");
}

TEST(NotifierTest, DeadlineAndStop) {
  Notifier<int> n;
  EXPECT_EQ(n.Wait(Notifier<int>::Clock::now(), {}), Notifier<int>::Outcome::kDeadline);
  std::stop_source s;
  s.request_stop();
  EXPECT_EQ(n.Wait(std::nullopt, s.get_token()), Notifier<int>::Outcome::kStopped);
  n.Deliver(1);
  EXPECT_EQ(n.Wait(std::nullopt, s.get_token()), Notifier<int>::Outcome::kDelivered);
}

TEST(NotifierTest, SubscribersGetTheValueOnceWhicheverComesFirst) {
  List<int> w;
  auto n = w.Register(3);
  std::vector<int> got;
  n->Subscribe([&](const std::optional<int>& v) { got.push_back(*v); });
  n->Subscribe([&](const std::optional<int>& v) { got.push_back(10 * *v); });
  EXPECT_TRUE(got.empty());
  w.Trigger(3, 4);
  w.Trigger(3, 5);
  n->Deliver(6);  // a second delivery reaches nobody
  EXPECT_EQ(got, (std::vector<int>{4, 40}));
  // Subscribing after delivery runs at once, with the delivered value.
  n->Subscribe([&](const std::optional<int>& v) { got.push_back(*v); });
  EXPECT_EQ(got, (std::vector<int>{4, 40, 4}));
}

TEST(TimerQueueTest, RunsInDeadlineOrderAndCancelledOnesNever) {
  TimerQueue q;
  base::Mutex mu;
  std::vector<int> order;
  std::promise<void> last;
  auto now = TimerQueue::Clock::now();
  auto push = [&](int i) {
    base::MutexLock l(mu);
    order.push_back(i);
  };
  // The first callback holds the queue's thread until every timer is armed
  // (and one cancelled), however long the test thread is held up meanwhile.
  std::promise<void> armed;
  q.At(now - std::chrono::seconds(2), [done = armed.get_future().share()] { done.wait(); });
  q.At(now + std::chrono::milliseconds(30), [&] {
    push(3);
    last.set_value();
  });
  auto gone = q.At(now + std::chrono::milliseconds(5), [&] { push(99); });
  q.At(now + std::chrono::milliseconds(20), [&] { push(2); });
  q.At(now - std::chrono::seconds(1), [&] { push(1); });  // already due
  EXPECT_TRUE(q.Cancel(gone));
  EXPECT_FALSE(q.Cancel(gone));
  armed.set_value();
  last.get_future().wait();
  base::MutexLock l(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.Size(), 0u);
}

// The thread sleeps towards the earliest deadline it saw; a timer armed after
// that one was cancelled must still run at its own time, before or after it.
TEST(TimerQueueTest, TimersArmedWhileTheThreadSleepsTowardsACancelledOneRun) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds cancelled, later;
  };
  // The cancelled timer is due late enough that a busy machine cannot hold
  // the test up past it before it is cancelled.
  for (auto [cancelled, later] : {Case{std::chrono::hours(1), milliseconds(10)}, Case{milliseconds(1000), milliseconds(1500)}}) {
    TimerQueue q;
    auto gone = q.At(TimerQueue::Clock::now() + cancelled, [] { ADD_FAILURE() << "cancelled timer ran"; });
    std::this_thread::sleep_for(milliseconds(5));  // the thread sleeps on it now
    EXPECT_TRUE(q.Cancel(gone));
    std::promise<void> ran;
    q.At(TimerQueue::Clock::now() + later, [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "timer due in " << later.count() << " ms after one due in " << cancelled.count() << " ms was cancelled";
  }
}

TEST(TimerQueueTest, CallbacksMayArmAndCancelAndTheRestIsDroppedAtTheEnd) {
  std::promise<void> rearmed;
  auto never_ran = std::make_shared<int>(0);
  {
    TimerQueue q;
    TimerQueue::Handle far = q.At(TimerQueue::Clock::now() + std::chrono::hours(1), [never_ran] { ++*never_ran; });
    q.At(TimerQueue::Clock::now(), [&] {
      q.At(TimerQueue::Clock::now(), [&] { rearmed.set_value(); });
      q.Cancel(far + 100);  // unknown: harmless
    });
    rearmed.get_future().wait();
    EXPECT_EQ(q.Size(), 1u);
  }
  EXPECT_EQ(*never_ran, 0);
  EXPECT_EQ(never_ran.use_count(), 1) << "a dropped callback is destroyed with the queue";
}

// Timers armed from several threads land on several queues; a handle
// cancels its own timer from any thread, and every other timer runs once.
TEST(ShardedTimerQueueTest, HandlesCancelTheirOwnTimerFromAnyThread) {
  ShardedTimerQueue q;
  constexpr int kThreads = 8, kPer = 50;
  std::vector<std::atomic<int>> runs(kThreads * kPer);
  std::vector<std::vector<ShardedTimerQueue::Handle>> handles(kThreads);
  std::atomic<int> left{kThreads * kPer / 2};
  std::promise<void> all_ran;
  const auto due = ShardedTimerQueue::Clock::now() + std::chrono::milliseconds(200);
  {
    std::vector<std::jthread> armers;
    for (int t = 0; t < kThreads; ++t) {
      armers.emplace_back([&, t] {
        for (int i = 0; i < kPer; ++i) {
          const int k = t * kPer + i;
          // Odd timers are cancelled below, long before they are due.
          auto when = k % 2 ? due + std::chrono::hours(1) : due;
          handles[t].push_back(q.At(when, [&, k] {
            if (runs[k]++ == 0 && k % 2 == 0 && --left == 0) all_ran.set_value();
          }));
        }
      });
    }
  }
  std::set<ShardedTimerQueue::Handle> distinct;
  for (auto& hs : handles) distinct.insert(hs.begin(), hs.end());
  ASSERT_EQ(distinct.size(), static_cast<size_t>(kThreads * kPer));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 1; i < kPer; i += 2) EXPECT_TRUE(q.Cancel(handles[t][i]));
  EXPECT_EQ(q.Size(), static_cast<size_t>(kThreads * kPer / 2));
  ASSERT_EQ(all_ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  for (int k = 0; k < kThreads * kPer; ++k) EXPECT_EQ(runs[k].load(), k % 2 ? 0 : 1) << k;
  EXPECT_FALSE(q.Cancel(handles[0][0])) << "a timer that ran cannot be cancelled";
}

// The queues share one thread: a timer armed on any queue sooner than what
// the thread sleeps towards (another queue's far timer) still runs on time.
TEST(ShardedTimerQueueTest, ASoonerTimerOnAnyQueueWakesTheSharedThread) {
  ShardedTimerQueue q;
  const auto now = ShardedTimerQueue::Clock::now();
  constexpr int kQueues = 4;  // consecutive new threads arm on distinct queues
  auto from_threads = [&](auto arm) {
    std::vector<std::jthread> armers;
    for (int t = 0; t < kQueues; ++t) armers.emplace_back([&, t] { arm(t); });
  };
  from_threads([&](int) { q.At(now + std::chrono::hours(1), [] { ADD_FAILURE() << "ran an hour early"; }); });
  std::atomic<int> left{kQueues};
  std::promise<void> all_ran;
  from_threads([&](int t) {
    q.At(now + std::chrono::milliseconds(20 * (t + 1)), [&] {
      if (--left == 0) all_ran.set_value();
    });
  });
  ASSERT_EQ(all_ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(q.Size(), static_cast<size_t>(kQueues));
}

TEST(ListTest, TriggerAllEndsEveryWaiterAndForgetsThem) {
  List<int> w;
  auto a = w.Register(1), b = w.Register(2);
  w.TriggerAll(-1);
  EXPECT_EQ(*a->Take(), -1);
  EXPECT_EQ(*b->Take(), -1);
  EXPECT_FALSE(w.IsRegistered(1));
  auto again = w.Register(1);  // no duplicate: forgotten
  EXPECT_FALSE(again->Delivered());
}

// Under a fake clock a timer runs once the test moved the clock past its
// deadline, and only then, whatever the real time does meanwhile.
TEST(TimerQueueTest, AFakeClockDecidesWhenTimersRun) {
  using std::chrono::seconds;
  base::clock::FakeClock fake;
  ShardedTimerQueue q(fake);
  const auto start = fake.SteadyNow();
  base::Mutex mu;
  base::CondVar cv;
  std::vector<int> ran;
  auto push = [&](int i) {
    return [&, i] {
      base::MutexLock l(mu);
      ran.push_back(i);
      cv.NotifyAll();
    };
  };
  auto wait_for = [&](size_t n) {
    base::MutexLock l(mu);
    return cv.WaitFor(l, seconds(30), [&] { return ran.size() >= n; });
  };
  q.At(start + seconds(10), push(1));
  q.At(start + seconds(20), push(2));
  auto gone = q.At(start + seconds(15), push(99));
  fake.Step(seconds(9));
  EXPECT_EQ(q.Size(), 3u);
  fake.Step(seconds(1));
  ASSERT_TRUE(wait_for(1)) << "the timer due at 10 s after the clock reached it";
  EXPECT_TRUE(q.Cancel(gone));
  q.At(start, push(3));  // already due on the clock: runs without a move
  ASSERT_TRUE(wait_for(2)) << "a timer armed past its deadline";
  fake.Step(seconds(10));
  ASSERT_TRUE(wait_for(3)) << "the timer due at 20 s";
  base::MutexLock l(mu);
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 2}));
  EXPECT_EQ(q.Size(), 0u);
}

TEST(TimeListTest, FiresAtOrAboveItsIndex) {
  TimeList tl;
  tl.Trigger(7);
  EXPECT_TRUE(tl.Wait(5)->Delivered());
  EXPECT_TRUE(tl.Wait(7)->Delivered());
  auto w9 = tl.Wait(9);
  auto w9b = tl.Wait(9);
  EXPECT_EQ(w9, w9b);
  tl.Trigger(8);
  EXPECT_FALSE(w9->Delivered());
  auto w12 = tl.Wait(12);
  tl.Trigger(10);
  EXPECT_TRUE(w9->Delivered());
  EXPECT_FALSE(w12->Delivered());
}

}  // namespace
}  // namespace unicorv::hoard::pkg::wait
