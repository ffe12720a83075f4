#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/stop.h"

namespace unicorv::base {
namespace {

using namespace std::chrono_literals;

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
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (pool.threads() > 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "extra threads never retired";
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(started.load(), 4);
  ASSERT_TRUE(pool.TrySubmit([&] { EXPECT_TRUE(pool.TrySubmit([&] { nested.Notify(); })); }));
  EXPECT_TRUE(nested.WaitFor(60s)) << "a task's own task never ran";
}

// At its budget a pool queues and starts no thread, so a task that waits on
// a task of its own pool would wait for ever; holding a Blocking while it
// waits lets the queued task start a thread, and the pool is back within its
// budget once both ended. Off a pool thread a Blocking changes nothing.
TEST(WorkerPoolTest, ABlockingWaitLeavesTheBudgetToTheTaskItWaitsOn) {
  WorkerPool pool({.keep = 1, .max_threads = 1, .max_queue = 8, .idle_exit = 20ms});
  { WorkerPool::Blocking off_pool; }
  Notification inner, outer, release;
  ASSERT_TRUE(pool.TrySubmit([&] {
    ASSERT_TRUE(pool.TrySubmit([&] { inner.Notify(); }));
    EXPECT_EQ(pool.queued(), 1u) << "past its budget the pool must queue";
    {
      WorkerPool::Blocking waiting;
      EXPECT_TRUE(inner.WaitFor(60s)) << "the task waited on never got a thread";
    }
    outer.Notify();
    ASSERT_TRUE(release.WaitFor(60s));
  }));
  ASSERT_TRUE(outer.WaitFor(60s));
  // Back in the budget, the waiting task's thread is the only one taking
  // work: a second task queues behind it.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (pool.threads() > 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the extra thread never left";
    std::this_thread::sleep_for(5ms);
  }
  Notification second;
  ASSERT_TRUE(pool.TrySubmit([&] { second.Notify(); }));
  EXPECT_EQ(pool.queued(), 1u);
  release.Notify();
  EXPECT_TRUE(second.WaitFor(60s));
  pool.Stop();
  EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace unicorv::base
