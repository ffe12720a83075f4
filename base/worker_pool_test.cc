#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "base/serial_turns.h"
#include "base/stop.h"
#include "base/testing/held_runs.h"

namespace unicorv::base {

class WorkerPoolTestPeer {
 public:
  // `f` runs on each thread that leaves for idleness, once it is off the
  // idle list.
  static void OnIdleExit(WorkerPool& pool, std::function<void()> f) {
    MutexLock l(pool.mu_);
    pool.on_idle_exit_ = std::move(f);
  }
  // Threads serving a session, out of the count.
  static size_t Away(WorkerPool& pool) {
    MutexLock l(pool.mu_);
    return pool.away_;
  }
};

namespace {

using namespace std::chrono_literals;

// True once `done` holds, within 60 s.
bool Within60s(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Idle threads leave after the pool's idle time: true once at most `n` are
// left, within 60 s.
bool ThreadsFallTo(WorkerPool& pool, size_t n) {
  return Within60s([&] { return pool.threads() <= n; });
}

// True once no thread is out of the count, within 60 s.
bool AwayFallsToNone(WorkerPool& pool) {
  return Within60s([&] { return WorkerPoolTestPeer::Away(pool) == 0; });
}

// Every task runs, each on a kept thread; with every allowed thread busy the
// queue takes what it can hold and refuses the rest, and the queued ones run
// once a thread frees.
TEST(WorkerPoolTest, BoundsThreadsAndQueueThenRunsWhatItTook) {
  WorkerPool pool({.keep = 2, .max_threads = 3, .max_queue = 2});
  Notification release;
  std::atomic<int> ran{0};
  auto blocked = [&] {
    ASSERT_TRUE(release.WaitFor(60s)) << "the test never released the tasks";
    ++ran;
  };
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool.TrySubmit(blocked)) << "task " << i;
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_EQ(pool.queued(), 2u);
  EXPECT_FALSE(pool.TrySubmit([&] { ++ran; })) << "a full queue must refuse";
  release.Notify();
  pool.Stop();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_FALSE(pool.TrySubmit([] {})) << "a stopped pool takes nothing";
}

// Threads above the kept ones end once idle; the kept ones stay; a task may
// submit another.
TEST(WorkerPoolTest, RetiresExtraThreadsAndTakesTasksFromTasks) {
  WorkerPool pool({.keep = 1, .max_threads = 4, .max_queue = 8, .idle_exit = 20ms});
  Notification release, nested;
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&] {
      ++started;
      ASSERT_TRUE(release.WaitFor(60s));
    }));
  }
  EXPECT_EQ(pool.threads(), 4u);
  release.Notify();
  ASSERT_TRUE(ThreadsFallTo(pool, 1)) << "extra threads never retired";
  EXPECT_EQ(started.load(), 4);
  ASSERT_TRUE(pool.TrySubmit([&] { EXPECT_TRUE(pool.TrySubmit([&] { nested.Notify(); })); }));
  EXPECT_TRUE(nested.WaitFor(60s)) << "a task's own task never ran";
}

// At its bound a pool queues and starts no thread, so a task that waits on
// a task of its own pool would wait for ever; holding a Blocking while it
// waits lets the queued task start a thread once every thread waits so, and
// the pool is back within its bound once the task waited on ended. Off a
// pool thread a Blocking changes nothing.
TEST(WorkerPoolTest, ABlockingWaitLetsTheTaskItWaitsOnRun) {
  WorkerPool pool({.keep = 1, .max_threads = 1, .max_queue = 8, .idle_exit = 20ms});
  { WorkerPool::Blocking off_pool; }
  Notification inner, outer, release;
  ASSERT_TRUE(pool.TrySubmit([&] {
    ASSERT_TRUE(pool.TrySubmit([&] { inner.Notify(); }));
    EXPECT_EQ(pool.queued(), 1u) << "past its bound the pool must queue";
    {
      WorkerPool::Blocking waiting;
      EXPECT_TRUE(inner.WaitFor(60s)) << "the task waited on never got a thread";
    }
    outer.Notify();
    ASSERT_TRUE(release.WaitFor(60s));
  }));
  ASSERT_TRUE(outer.WaitFor(60s));
  // Back in the bound, the waiting task's thread is the only one taking
  // work: a second task queues behind it.
  ASSERT_TRUE(ThreadsFallTo(pool, 1)) << "the extra thread never left";
  Notification second;
  ASSERT_TRUE(pool.TrySubmit([&] { second.Notify(); }));
  EXPECT_EQ(pool.queued(), 1u);
  release.Notify();
  EXPECT_TRUE(second.WaitFor(60s));
  pool.Stop();
  EXPECT_EQ(pool.threads(), 0u);
}

// A thread waiting in a Blocking still counts while another thread runs:
// the pool's bound holds its threads, waiting or not, and the task past it
// queues until one is free.
TEST(WorkerPoolTest, ThreadsInABlockingCountTowardTheBound) {
  testing::HeldRuns runs;  // outlives the pool, whose threads may still be leaving it
  WorkerPool pool({.keep = 0, .max_threads = 2, .max_queue = 8});
  ASSERT_TRUE(pool.TrySubmit([&] {
    WorkerPool::Blocking waiting;
    EXPECT_TRUE(runs.Enter());
  }));
  ASSERT_TRUE(pool.TrySubmit([&] { EXPECT_TRUE(runs.Enter()); }));
  ASSERT_TRUE(runs.WaitStarted(2));
  Notification third;
  ASSERT_TRUE(pool.TrySubmit([&] { third.Notify(); }));
  EXPECT_EQ(pool.threads(), 2u);
  EXPECT_EQ(pool.queued(), 1u) << "a waiting thread left the bound";
  runs.Release();
  EXPECT_TRUE(third.WaitFor(60s));
}

// Every thread of the pool waiting in a Blocking starts one more thread
// for a queued task, unless their tasks wait on other work only: then the
// pool stays at its bound and the queued task runs once a thread frees.
TEST(WorkerPoolTest, BlockingWaitsOnOtherWorkKeepThePoolInItsBound) {
  for (bool others : {false, true}) {
    SCOPED_TRACE(others ? "waits on other work" : "may wait on its own pool");
    testing::HeldRuns runs;  // outlives the pool, whose threads may still be leaving it
    WorkerPool pool({.keep = 0, .max_threads = 2, .max_queue = 8});
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(pool.TrySubmit([&] {
        std::optional<WorkerPool::WaitsOnOthers> on_others;
        if (others) on_others.emplace();
        WorkerPool::Blocking waiting;
        EXPECT_TRUE(runs.Enter());
      }));
    }
    ASSERT_TRUE(runs.WaitStarted(2));
    Notification third;
    ASSERT_TRUE(pool.TrySubmit([&] { third.Notify(); }));
    if (others) {
      EXPECT_EQ(pool.threads(), 2u) << "a wait on other work started a thread past the bound";
      EXPECT_EQ(pool.queued(), 1u);
    } else {
      EXPECT_TRUE(third.WaitFor(60s)) << "the queued task never got a thread while both waited";
    }
    runs.Release();
    EXPECT_TRUE(third.WaitFor(60s));
    pool.Stop();
  }
}

// A task submitted just as the pool's last thread leaves for idleness gets
// a thread: the leaving one is out of the count before anyone can see it
// gone from the idle list. Stop runs every task the pool took.
TEST(WorkerPoolTest, ATaskSubmittedAsTheLastThreadLeavesRuns) {
  WorkerPool pool({.keep = 0, .max_threads = 1, .max_queue = 8, .idle_exit = 1ms});
  std::atomic<bool> hooked{false}, ran{false};
  Notification submitted;
  WorkerPoolTestPeer::OnIdleExit(pool, [&] {
    if (hooked.exchange(true)) return;
    EXPECT_TRUE(pool.TrySubmit([&] { ran = true; }));
    submitted.Notify();
  });
  ASSERT_TRUE(pool.TrySubmit([] {}));
  ASSERT_TRUE(submitted.WaitFor(60s)) << "the thread never left";
  pool.Stop();
  EXPECT_TRUE(ran.load()) << "a task the pool took never ran";
}

// A task that serves a session from some point on leaves the budget until it
// returns: at a budget of one it still gets a task of its own pool run, and
// once it returned the pool is back within its budget, queuing again.
TEST(WorkerPoolTest, LeavingTheBudgetLastsUntilTheTaskReturns) {
  WorkerPool pool({.keep = 1, .max_threads = 1, .max_queue = 8, .idle_exit = 20ms});
  Notification inner, outer;
  ASSERT_TRUE(pool.TrySubmit([&] {
    WorkerPool::LeaveBudget();
    ASSERT_TRUE(pool.TrySubmit([&] { inner.Notify(); }));
    EXPECT_TRUE(inner.WaitFor(60s)) << "the task waited on never got a thread";
    { WorkerPool::Blocking nested; }  // within the leave: changes nothing
    outer.Notify();
  }));
  ASSERT_TRUE(outer.WaitFor(60s));
  // The outer task's thread counts again only once the task returned, which
  // can be after the extra thread left for idleness.
  ASSERT_TRUE(ThreadsFallTo(pool, 1)) << "the extra thread never left";
  ASSERT_TRUE(AwayFallsToNone(pool)) << "the outer task's thread never counted again";
  Notification started, release, second;
  ASSERT_TRUE(pool.TrySubmit([&] {
    started.Notify();
    ASSERT_TRUE(release.WaitFor(60s));
  }));
  ASSERT_TRUE(started.WaitFor(60s));
  ASSERT_TRUE(pool.TrySubmit([&] { second.Notify(); }));
  EXPECT_EQ(pool.queued(), 1u) << "the budget must hold again once the task returned";
  release.Notify();
  EXPECT_TRUE(second.WaitFor(60s));
}

// A Session is out of the count while it lasts, and counts again after it.
TEST(WorkerPoolTest, ASessionIsOutOfTheCountWhileItLasts) {
  WorkerPool pool({.keep = 1, .max_threads = 1, .max_queue = 8, .idle_exit = 20ms});
  Notification inner, outer, release, second;
  ASSERT_TRUE(pool.TrySubmit([&] {
    {
      WorkerPool::Session serving;
      ASSERT_TRUE(pool.TrySubmit([&] { inner.Notify(); }));
      EXPECT_TRUE(inner.WaitFor(60s)) << "the task waited on never got a thread";
    }
    outer.Notify();
    ASSERT_TRUE(release.WaitFor(60s));
  }));
  ASSERT_TRUE(outer.WaitFor(60s));
  ASSERT_TRUE(ThreadsFallTo(pool, 1)) << "the extra thread never left";
  ASSERT_TRUE(pool.TrySubmit([&] { second.Notify(); }));
  EXPECT_EQ(pool.queued(), 1u) << "the bound must hold again once the session ended";
  release.Notify();
  EXPECT_TRUE(second.WaitFor(60s));
}

// Kept none, every thread ends once idle.
TEST(WorkerPoolTest, KeepingNoneEndsEveryIdleThread) {
  WorkerPool pool({.keep = 0, .max_threads = 2, .max_queue = 8, .idle_exit = 20ms});
  Notification ran;
  ASSERT_TRUE(pool.TrySubmit([&] { ran.Notify(); }));
  ASSERT_TRUE(ran.WaitFor(60s));
  ASSERT_TRUE(ThreadsFallTo(pool, 0)) << "an idle thread was kept";
  Notification again;
  ASSERT_TRUE(pool.TrySubmit([&] { again.Notify(); }));
  EXPECT_TRUE(again.WaitFor(60s));
}

// The process's waiting pool has a fixed bound: steps past it queue and
// start no thread, and run once a thread frees.
TEST(WorkerPoolTest, TheWaitingPoolQueuesPastItsBudget) {
  WorkerPool& pool = WaitingPool();
  const size_t budget = WaitingPoolBudget();
  testing::HeldRuns runs;
  for (size_t i = 0; i <= budget; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&] { EXPECT_TRUE(runs.Enter()); }));
  }
  ASSERT_TRUE(runs.WaitStarted(budget));
  EXPECT_EQ(runs.started(), budget) << "a step past the budget started a thread";
  EXPECT_LE(pool.threads(), budget);
  EXPECT_GE(pool.queued(), 1u);
  runs.Release();
  EXPECT_TRUE(runs.WaitEnded(budget + 1));
}

}  // namespace
}  // namespace unicorv::base
