#include "pkg/controller/worker_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/stop.h"
#include "client/util/workqueue/rate_limiter.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::pkg::controller {
namespace {

using namespace std::chrono_literals;
namespace workqueue = ::unicorv::client::util::workqueue;
namespace runtime = ::unicorv::machinery::util::runtime;
using machinery::util::errors::Error;

std::shared_ptr<workqueue::RateLimitingInterface> NewQueue() {
  return workqueue::NewRateLimitingQueue(
      std::make_shared<workqueue::ItemExponentialFailureRateLimiter>(1ms, 1s));
}

// A worker whose step returns while the queue is still open is started again.
TEST(RunWorkers, RestartsAWorkerThatReturned) {
  auto queue = NewQueue();
  std::atomic<int> calls{0};
  base::Notification again;
  std::stop_source stop;
  std::jthread run([&] {
    RunWorkers({.cache = "test",
                .workers = 1,
                .loops = {{queue,
                           [&] {
                             if (++calls == 2) again.Notify();
                             return false;
                           }}}},
               stop.get_token());
  });
  again.Wait();
  stop.request_stop();
  run.join();
  EXPECT_TRUE(queue->ShuttingDown());
}

// Stop shuts every loop's queue down, so workers blocked in Get return and
// are joined; the extra threads run once each.
TEST(RunWorkers, StopShutsTheQueuesAndJoins) {
  auto a = NewQueue();
  auto b = NewQueue();
  constexpr int kWorkers = 3;
  std::atomic<int> entered{0};
  base::Notification all_in;
  auto arrive = [&] {
    if (++entered == 2 * kWorkers + 1) all_in.Notify();
  };
  auto step = [&](std::shared_ptr<workqueue::RateLimitingInterface> q) {
    return [&arrive, q] {
      arrive();
      auto key = q->Get();  // blocks until the queue shuts down
      if (key) q->Done(*key);
      return key.has_value();
    };
  };
  std::stop_source stop;
  std::jthread run([&] {
    RunWorkers({.cache = "test",
                .workers = kWorkers,
                .synced = {[] { return true; }},
                .loops = {{a, step(a)}, {b, step(b)}},
                .extra = {arrive}},
               stop.get_token());
  });
  all_in.Wait();
  EXPECT_FALSE(a->ShuttingDown());
  stop.request_stop();
  run.join();  // returns only once every worker ended
  EXPECT_TRUE(a->ShuttingDown());
  EXPECT_TRUE(b->ShuttingDown());
  EXPECT_EQ(entered, 2 * kWorkers + 1);  // no worker was started again
}

// Caches that never sync: stop ends the wait, no worker or extra thread
// starts, and the queue is shut down all the same.
TEST(RunWorkers, CacheSyncFailureStartsNoWorker) {
  auto queue = NewQueue();
  std::atomic<bool> ran{false};
  std::stop_source stop;
  std::jthread run([&] {
    RunWorkers({.cache = "test",
                .workers = 2,
                .synced = {[] { return false; }},
                .loops = {{queue,
                           [&] {
                             ran = true;
                             return false;
                           }}},
                .extra = {[&] { ran = true; }}},
               stop.get_token());
  });
  stop.request_stop();
  run.join();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(queue->ShuttingDown());
}

TEST(ProcessNextWorkItem, ForgetsOnSuccessRequeuesOnFailure) {
  auto saved = runtime::ErrorHandlers();
  std::vector<std::string> handled;
  runtime::ErrorHandlers() = {
      [&](const base::Status& st, const runtime::SourceLocation&) { handled.push_back(std::string(st.message())); }};
  struct Restore {
    std::vector<runtime::ErrorHandler>& saved;
    ~Restore() { runtime::ErrorHandlers() = saved; }
  } restore{saved};

  auto queue = NewQueue();
  auto failure = [](const std::string& key, const Error& err) {
    return SyncFailure(key + " failed with : " + err.Text());
  };
  bool fail = true;
  auto sync = [&](const std::string&) { return fail ? Error(base::Status(base::Code::kInternal, "boom")) : Error(); };

  queue->Add("ns/a");
  ASSERT_TRUE(ProcessNextWorkItem(*queue, sync, failure));
  EXPECT_EQ(queue->NumRequeues("ns/a"), 1);
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0], "ns/a failed with : boom");

  // The requeued key comes back after its back-off; this time it syncs.
  fail = false;
  ASSERT_TRUE(ProcessNextWorkItem(*queue, sync, failure));
  EXPECT_EQ(queue->NumRequeues("ns/a"), 0);
  EXPECT_EQ(handled.size(), 1u);
  EXPECT_EQ(queue->Len(), 0);

  queue->ShutDown();
  EXPECT_FALSE(ProcessNextWorkItem(*queue, sync, failure));
}

}  // namespace
}  // namespace unicorv::pkg::controller
