#include "client/util/workqueue/pool_workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/stop.h"
#include "client/util/workqueue/queue.h"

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

}  // namespace
}  // namespace unicorv::client::util::workqueue
