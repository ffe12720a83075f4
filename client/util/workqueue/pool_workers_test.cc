#include "client/util/workqueue/pool_workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/serial_turns.h"
#include "base/stop.h"
#include "base/worker_pool.h"
#include "client/util/workqueue/queue.h"
#include "machinery/util/runtime/runtime.h"
#include "machinery/util/runtime/testing/panic_recorder.h"

namespace unicorv::client::util::workqueue {
namespace {

// A key that waits for the worker when its step ends is stepped on that
// step's thread, a bounded run at a time; every key is handed out once and
// the workers end with the queue.
TEST(PoolWorkers, KeysWaitingAtAStepsEndRunOnItsThread) {
  constexpr int kKeys = 40;
  auto q = std::make_shared<Queue>();
  for (int i = 0; i < kKeys; ++i) q->Add(std::to_string(i));
  base::Mutex mu;
  std::vector<std::thread::id> threads;
  std::multiset<std::string> keys;
  base::Notification all;
  auto step = [&] {
    auto key = q->Get();
    if (!key) return false;
    {
      base::MutexLock l(mu);
      threads.push_back(std::this_thread::get_id());
      keys.insert(*key);
      if (static_cast<int>(keys.size()) == kKeys) all.Notify();
    }
    q->Done(*key);
    return true;
  };
  std::stop_source stop;
  PoolWorkers workers({{q, step}}, 1, stop.get_token());
  ASSERT_TRUE(all.WaitFor(std::chrono::seconds(60))) << "every key stepped";
  q->ShutDown();
  workers.Wait();
  base::MutexLock l(mu);
  ASSERT_EQ(keys.size(), static_cast<size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i) EXPECT_EQ(keys.count(std::to_string(i)), 1u) << i;
  // The first run: the first step's thread took the fifteen keys after it.
  for (int i = 1; i < 16; ++i) EXPECT_EQ(threads[i], threads[0]) << i;
}

// A step that throws is reported as a crash and the worker goes on with the
// keys after it.
TEST(PoolWorkers, AStepThatThrowsIsReportedAndTheWorkerGoesOn) {
  ::unicorv::machinery::util::runtime::testing::PanicRecorder panics;
  auto q = std::make_shared<Queue>();
  q->Add("a");
  q->Add("b");
  base::Mutex mu;
  std::vector<std::string> stepped;
  base::Notification both;
  auto step = [&] {
    auto key = q->Get();
    if (!key) return false;
    q->Done(*key);
    base::MutexLock l(mu);
    stepped.push_back(*key);
    if (*key == "a") throw std::runtime_error("step of a broke");
    both.Notify();
    return true;
  };
  std::stop_source stop;
  PoolWorkers workers({{q, step}}, 1, stop.get_token());
  ASSERT_TRUE(both.WaitFor(std::chrono::seconds(60))) << "the worker ended with the throw";
  q->ShutDown();
  workers.Wait();
  EXPECT_EQ(stepped, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(panics.Texts(), std::vector<std::string>{"step of a broke"});
}

// Keys added from delivery turns: a loop in delivery turns steps each one
// next on the adding turn's thread, once that turn is over, and the turns
// woken after the key run on there after the step; another loop's steps
// run on the pool. Either way each key is stepped once, in order.
TEST(PoolWorkers, StepsInDeliveryTurnsRunOnTheAddersThread) {
  constexpr int kKeys = 20;
  const struct {
    const char* name;
    bool in_turns;
    base::WorkerPool* pool;  // the steps'
  } cases[] = {
      {"in delivery turns", true, &base::DeliveryPool()},
      {"on the pool", false, &WorkerStepPool()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto q = std::make_shared<Queue>();
    // The test's own bookkeeping uses the standard lock: a turn that waits
    // for a base::Mutex hands the turns it put off to the pool first, so
    // the test's waiting thread holding the lock a moment would move them.
    std::mutex mu;
    std::condition_variable cv;
    int next = 0;  // the key the adder adds
    std::vector<std::thread::id> added_on(kKeys), stepped_on(kKeys), after_on(kKeys);
    std::vector<std::string> order;
    auto step = [&] {
      auto key = q->Get();
      if (!key) return false;
      EXPECT_EQ(base::WorkerPool::Current(), tc.pool);
      {
        std::lock_guard l(mu);
        stepped_on[std::stoi(*key)] = std::this_thread::get_id();
        order.push_back(*key);
        cv.notify_all();
      }
      q->Done(*key);
      return true;
    };
    std::stop_source stop;
    PoolWorkers workers({{q, step, tc.in_turns}}, 1, stop.get_token());
    int after_runs = 0;
    // A turn of its own for each key: the test sees a turn's work done
    // before the turn itself has ended, and a wake-up of a turn still under
    // way is run again behind the pool's work, on whichever thread.
    base::SerialTurns* after = nullptr;  // under mu
    auto after_turn = [&] {
      std::lock_guard l(mu);
      after_on[after_runs++] = std::this_thread::get_id();
      cv.notify_all();
      return false;
    };
    base::SerialTurns adder([&] {
      int i;
      base::SerialTurns* wake;
      {
        std::lock_guard l(mu);
        i = next++;
        added_on[i] = std::this_thread::get_id();
        wake = after;
      }
      q->Add(std::to_string(i));
      wake->Wake();
      return false;
    });
    for (int i = 0; i < kKeys; ++i) {
      auto turn = std::make_unique<base::SerialTurns>(after_turn);
      {
        std::lock_guard l(mu);
        after = turn.get();
      }
      adder.Wake();
      {
        std::unique_lock l(mu);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] {
          return static_cast<int>(order.size()) == i + 1 && after_runs == i + 1;
        })) << "key " << i << " stepped";
      }
      turn->Close();  // waits for the turn's end
    }
    adder.Close();
    q->ShutDown();
    workers.Wait();
    std::lock_guard l(mu);
    ASSERT_EQ(order.size(), static_cast<size_t>(kKeys));
    for (int i = 0; i < kKeys; ++i) {
      EXPECT_EQ(order[i], std::to_string(i));
      if (tc.in_turns) EXPECT_EQ(stepped_on[i], added_on[i]) << "key " << i << " woke another thread";
      EXPECT_EQ(after_on[i], added_on[i]) << "the turn after key " << i << " was handed to another thread";
    }
  }
}

}  // namespace
}  // namespace unicorv::client::util::workqueue
