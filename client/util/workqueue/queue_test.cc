#include "base/mutex.h"
#include "client/util/workqueue/queue.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "base/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace unicorv::client::util::workqueue {
namespace {

TEST(Queue, RepeatedAddsBeforeGetAreHandedOutOnce) {
  Queue q;
  for (int i = 0; i < 3; i++) q.Add("x");
  q.Add("y");
  EXPECT_EQ(q.Len(), 2);
  EXPECT_EQ(q.Get(), "x");
  EXPECT_EQ(q.Get(), "y");
  EXPECT_EQ(q.Len(), 0);
}

TEST(Queue, KeyAddedWhileProcessingWaitsForDone) {
  Queue q;
  q.Add("x");
  ASSERT_EQ(q.Get(), "x");
  q.Add("x");
  q.Add("x");
  // Held by a worker: not queued, not counted.
  EXPECT_EQ(q.Len(), 0);
  q.Add("y");
  EXPECT_EQ(q.Get(), "y");
  q.Done("x");
  EXPECT_EQ(q.Len(), 1);
  EXPECT_EQ(q.Get(), "x");
  q.Done("x");
  EXPECT_EQ(q.Len(), 0);
}

// A Done for a key no worker holds (a second Done, or one before any Get)
// changes nothing: the key waits once and is handed to one worker.
TEST(Queue, StrayDoneNeitherRequeuesNorReleases) {
  Queue q;
  q.Add("x");
  ASSERT_EQ(q.Get(), "x");
  q.Done("x");
  q.Add("x");   // queued again, not held
  q.Done("x");  // the worker's second Done
  EXPECT_EQ(q.Len(), 1);
  ASSERT_EQ(q.Get(), "x");
  q.Add("x");   // held: waits for Done
  q.Done("y");  // never added
  EXPECT_EQ(q.Len(), 0);
  q.Done("x");
  EXPECT_EQ(q.Len(), 1);
}

TEST(Queue, ShutDownDrainsThenReleasesEveryWaiter) {
  Queue q;
  std::vector<std::thread> blocked;
  std::atomic<int> released{0};
  for (int i = 0; i < 4; i++) {
    blocked.emplace_back([&] {
      if (!q.Get()) released++;
    });
  }
  q.ShutDown();
  for (auto& t : blocked) t.join();
  EXPECT_EQ(released.load(), 4);
  EXPECT_TRUE(q.ShuttingDown());

  Queue r;
  r.Add("a");
  r.Add("b");
  r.Add("c");
  ASSERT_EQ(r.Get(), "a");
  r.Add("a");  // marked while processing, before the shutdown
  r.ShutDown();
  r.Add("d");  // ignored
  EXPECT_EQ(r.Get(), "b");
  EXPECT_EQ(r.Get(), "c");
  r.Done("a");  // still queues the key marked before the shutdown
  EXPECT_EQ(r.Get(), "a");
  EXPECT_EQ(r.Get(), std::nullopt);
  EXPECT_EQ(r.Get(), std::nullopt);
}

// Many producers and workers: no key is ever held by two workers, none is
// lost, and repeated adds collapse.
// Workers that wait without a thread: each queued key wakes one waiter and is
// kept for it; a turn that took no key hands it to the next waiter; the
// shut-down wakes every waiter left. Works the same through the wrapping
// queues.
TEST(Queue, WaitersAreWokenOncePerKeyAndKeepIt) {
  Queue q;
  int woken[3] = {0, 0, 0};
  for (int& w : woken) q.NotifyWhenReady([&w] { ++w; });
  EXPECT_EQ(woken[0] + woken[1] + woken[2], 0);

  q.Add("x");
  EXPECT_EQ(woken[0], 1);
  EXPECT_EQ(woken[1] + woken[2], 0);  // one key, one worker woken

  // A dirty key coming back at Done is a queued key too.
  q.BeginTurn();
  ASSERT_EQ(q.Get(), "x");
  q.EndTurn();
  q.Add("x");
  EXPECT_EQ(woken[1], 0);  // held: queued only at Done
  q.Done("x");
  EXPECT_EQ(woken[1], 1);

  // The second worker's turn gives its key up: the third gets it.
  q.BeginTurn();
  q.EndTurn();
  EXPECT_EQ(woken[2], 1);
  q.BeginTurn();
  ASSERT_EQ(q.Get(), "x");
  q.EndTurn();
  q.Done("x");

  // A waiter arriving while a key is queued and unpromised runs at once.
  q.Add("y");
  int late = 0;
  q.NotifyWhenReady([&late] { ++late; });
  EXPECT_EQ(late, 1);
  q.BeginTurn();
  ASSERT_EQ(q.Get(), "y");
  q.EndTurn();

  int left[2] = {0, 0};
  for (int& w : left) q.NotifyWhenReady([&w] { ++w; });
  EXPECT_EQ(left[0] + left[1], 0);
  q.ShutDown();
  EXPECT_EQ(left[0] + left[1], 2);
  int after = 0;
  q.NotifyWhenReady([&after] { ++after; });
  EXPECT_EQ(after, 1);
  EXPECT_EQ(q.Get(), std::nullopt);
}

TEST(Queue, WaitersOfTheWrappingQueues) {
  RateLimitingQueue q(std::make_shared<ItemExponentialFailureRateLimiter>(std::chrono::milliseconds(1),
                                                                         std::chrono::seconds(1)));
  base::Notification woken;
  q.NotifyWhenReady([&woken] { woken.Notify(); });
  q.AddRateLimited("x");  // arrives through the delaying queue's timer
  ASSERT_TRUE(woken.WaitFor(std::chrono::seconds(60))) << "the delayed key waking the waiter";
  q.BeginTurn();
  EXPECT_EQ(q.Get(), "x");
  q.EndTurn();
  q.ShutDown();
}

TEST(Queue, ConcurrentWorkersNeverShareAKeyAndMissNoAdd) {
  Queue q;
  constexpr int kKeys = 50, kProducers = 8, kWorkers = 8, kRounds = 200;
  base::Mutex mu;
  std::set<std::string> held;
  bool shared = false;
  std::vector<std::atomic<int>> adds(kKeys), handled(kKeys);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; w++) {
    workers.emplace_back([&] {
      while (auto key = q.Get()) {
        int k = std::stoi(*key);
        {
          base::MutexLock l(mu);
          if (!held.insert(*key).second) shared = true;
        }
        handled[k]++;
        {
          base::MutexLock l(mu);
          held.erase(*key);
        }
        q.Done(*key);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      for (int r = 0; r < kRounds; r++) {
        int k = (p * 7 + r) % kKeys;
        adds[k]++;
        q.Add(std::to_string(k));
      }
    });
  }
  for (auto& t : producers) t.join();
  // Workers drain what is queued, and what Done requeues, before they stop.
  q.ShutDown();
  for (auto& t : workers) t.join();
  EXPECT_FALSE(shared);
  for (int k = 0; k < kKeys; k++) {
    EXPECT_GE(handled[k].load(), 1) << k;
    EXPECT_LE(handled[k].load(), adds[k].load()) << k;
  }
  EXPECT_EQ(q.Len(), 0);
}

}  // namespace
}  // namespace unicorv::client::util::workqueue
