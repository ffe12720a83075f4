#include "pkg/controller/worker_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "base/testing/log_capture.h"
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

// A worker whose step returns while the queue is still open is started again
// (a second later) once the queue has a key for it.
TEST(RunWorkers, RestartsAWorkerThatReturned) {
  auto queue = NewQueue();
  queue->Add("ns/a");
  std::atomic<int> calls{0};
  base::Notification again;
  std::stop_source stop;
  std::jthread run([&] {
    RunWorkers({.cache = "test",
                .workers = 1,
                .loops = {{queue,
                           [&] {
                             if (++calls == 2) again.Notify();
                             return false;  // gives up without taking the key
                           }}}},
               stop.get_token());
  });
  ASSERT_TRUE(again.WaitFor(60s)) << "the worker was not started again";
  stop.request_stop();
  run.join();
  EXPECT_TRUE(queue->ShuttingDown());
}

// Stop shuts every loop's queue down, and Run returns only once every
// worker's step under way has ended; the extra threads run once each.
TEST(RunWorkers, StopShutsTheQueuesAndJoins) {
  auto a = NewQueue();
  auto b = NewQueue();
  constexpr int kWorkers = 3;
  for (int i = 0; i < kWorkers; ++i) {
    a->Add("a/" + std::to_string(i));
    b->Add("b/" + std::to_string(i));
  }
  std::atomic<int> entered{0};
  std::atomic<int> left{0};
  base::Notification all_in;
  base::Notification release;
  auto arrive = [&] {
    if (++entered == 2 * kWorkers + 1) all_in.Notify();
  };
  auto step = [&](std::shared_ptr<workqueue::RateLimitingInterface> q) {
    return [&arrive, &left, &release, q] {
      auto key = q->Get();
      if (!key) return false;
      arrive();
      // Holds its key until after stop: each worker has one.
      EXPECT_TRUE(release.WaitFor(60s)) << "the test's release after stop";
      ++left;
      q->Done(*key);
      return true;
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
  ASSERT_TRUE(all_in.WaitFor(60s)) << "every worker and the extra thread under way";
  EXPECT_FALSE(a->ShuttingDown());
  stop.request_stop();
  EXPECT_TRUE(a->ShuttingDown());
  release.Notify();
  run.join();  // returns only once every worker ended
  EXPECT_TRUE(a->ShuttingDown());
  EXPECT_TRUE(b->ShuttingDown());
  EXPECT_EQ(left, 2 * kWorkers);
  EXPECT_EQ(entered, 2 * kWorkers + 1);  // no key was handed out twice
}

// Many controllers' idle workers hold no thread, and a busy controller never
// has more steps under way than its workers, however many keys wait.
TEST(RunWorkers, WorkersShareThePoolWithinTheirCount) {
  constexpr int kIdle = 20;
  constexpr int kWorkers = 3;
  constexpr int kKeys = 40;
  std::stop_source stop;
  std::vector<std::shared_ptr<workqueue::RateLimitingInterface>> idle;
  std::vector<std::jthread> runs;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(NewQueue());
    runs.emplace_back([&stop, q = idle.back()] {
      RunWorkers({.cache = "idle", .workers = 5, .loops = {{q, [q] {
                                                             auto key = q->Get();
                                                             if (key) q->Done(*key);
                                                             return key.has_value();
                                                           }}}},
                 stop.get_token());
    });
  }
  auto busy = NewQueue();
  std::atomic<int> under_way{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  base::Notification all_done;
  runs.emplace_back([&] {
    RunWorkers({.cache = "busy", .workers = kWorkers, .loops = {{busy, [&] {
                                                               auto key = busy->Get();
                                                               if (!key) return false;
                                                               int now = ++under_way;
                                                               for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
                                                               }
                                                               std::this_thread::yield();
                                                               --under_way;
                                                               busy->Done(*key);
                                                               if (++done == kKeys) all_done.Notify();
                                                               return true;
                                                             }}}},
               stop.get_token());
  });
  for (int i = 0; i < kKeys; ++i) busy->Add("k/" + std::to_string(i));
  ASSERT_TRUE(all_done.WaitFor(60s)) << "every key of the busy queue processed";
  EXPECT_LE(most, kWorkers);
  EXPECT_GE(most, 1);
  // 100 idle workers and 3 between keys: the pool keeps what the steps used
  // (here and in the tests before), never a thread per worker.
  EXPECT_LT(WorkerStepPool().threads(), static_cast<size_t>(kIdle));
  stop.request_stop();
  runs.clear();
  for (auto& q : idle) EXPECT_TRUE(q->ShuttingDown());
  EXPECT_EQ(done, kKeys);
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

// Errors handed to HandleError while it lives.
class CapturedErrors {
 public:
  CapturedErrors() : saved_(runtime::ErrorHandlers()) {
    runtime::ErrorHandlers() = {[this](const base::Status& st, const runtime::SourceLocation&) {
      base::MutexLock l(mu_);
      errors_.push_back(std::string(st.message()));
    }};
  }
  ~CapturedErrors() { runtime::ErrorHandlers() = saved_; }
  std::vector<std::string> errors() const {
    base::MutexLock l(mu_);
    return errors_;
  }

 private:
  std::vector<runtime::ErrorHandler> saved_;
  mutable base::Mutex mu_;
  std::vector<std::string> errors_ GUARDED_BY(mu_);
};

// A step that takes one key, counts it and tells the test.
std::function<bool()> CountingStep(std::shared_ptr<workqueue::RateLimitingInterface> q, std::atomic<int>& taken,
                                   base::Notification& first) {
  return [q, &taken, &first] {
    auto key = q->Get();
    if (!key) return false;
    ++taken;
    first.Notify();
    q->Done(*key);
    return true;
  };
}

// Start returns at once; the sync is checked only when the clock's timer is
// due (no thread polls it), the workers and the periodic jobs start once it
// synced, and stop ends them all: Wait returns with the queue shut down and
// nothing runs after.
TEST(StartWorkers, SyncsOnTheClockAndStopEndsIt) {
  base::clock::FakeClock clock;
  auto queue = NewQueue();
  queue->Add("ns/a");
  std::atomic<bool> synced{false};
  std::atomic<int> checks{0}, taken{0}, every{0}, on_synced{0}, on_end{0};
  base::Notification first_key;
  std::stop_source stop;
  auto started = StartWorkers({.cache = "test",
                               .workers = 2,
                               .synced = {[&] {
                                 ++checks;
                                 return synced.load();
                               }},
                               .loops = {{queue, CountingStep(queue, taken, first_key)}},
                               .every = {{[&] { ++every; }, 1min}},
                               .on_synced = [&] { ++on_synced; },
                               .on_end = [&] { ++on_end; }},
                              stop.get_token(), clock);
  clock.BlockUntilWaiters(1);
  EXPECT_EQ(checks, 0) << "checked before its timer was due";
  clock.Step(100ms);  // not synced yet: checked, armed again
  clock.BlockUntilWaiters(1);
  EXPECT_EQ(checks, 1);
  EXPECT_FALSE(started->Synced());
  EXPECT_EQ(taken, 0);
  synced = true;
  clock.Step(100ms);
  ASSERT_TRUE(first_key.WaitFor(60s)) << "the workers started once the caches synced";
  EXPECT_TRUE(started->Synced());
  EXPECT_EQ(on_synced, 1);
  clock.BlockUntilWaiters(1);  // the periodic job ran once and waits for its pause
  EXPECT_EQ(every, 1);
  clock.Step(1min);
  clock.BlockUntilWaiters(1);
  EXPECT_EQ(every, 2);
  const int checked = checks;
  stop.request_stop();
  EXPECT_TRUE(queue->ShuttingDown()) << "stop shuts the queues down at once";
  started->Wait();
  started->Wait();  // a second Wait returns too
  clock.Step(10min);
  EXPECT_EQ(every, 2) << "a periodic job ran after stop";
  EXPECT_EQ(checks, checked) << "the sync was checked again after it synced";
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(on_end, 1);
}

// Stop before the caches synced: the sync is given up and reported, no
// worker, periodic job or hook starts, and the queues are shut down; with
// caches that synced just before the stop, the last check still starts
// (and ends) the run, as RunWorkers' last pass does.
TEST(StartWorkers, StopBeforeTheCachesSynced) {
  struct Case {
    const char* name;
    bool synced_at_stop;
  };
  for (const Case& c : {Case{"never synced", false}, Case{"synced as stop came", true}}) {
    SCOPED_TRACE(c.name);
    CapturedErrors errors;
    base::clock::FakeClock clock;
    auto queue = NewQueue();
    std::atomic<bool> synced{false};
    std::atomic<int> steps{0}, every{0}, on_synced{0}, on_end{0};
    std::stop_source stop;
    auto started = StartWorkers({.cache = "test",
                                 .workers = 1,
                                 .synced = {[&] { return synced.load(); }},
                                 .loops = {{queue,
                                            [&] {
                                              ++steps;
                                              return queue->Get().has_value();
                                            }}},
                                 .every = {{[&] { ++every; }, 1min}},
                                 .on_synced = [&] { ++on_synced; },
                                 .on_end = [&] { ++on_end; }},
                                stop.get_token(), clock);
    clock.BlockUntilWaiters(1);
    synced = c.synced_at_stop;
    stop.request_stop();
    started->Wait();
    EXPECT_TRUE(queue->ShuttingDown());
    EXPECT_EQ(on_end, 1);
    EXPECT_EQ(every, 0);
    EXPECT_EQ(started->Synced(), c.synced_at_stop);
    EXPECT_EQ(on_synced, c.synced_at_stop ? 1 : 0);
    if (c.synced_at_stop) {
      EXPECT_EQ(steps, 1) << "the worker ends on the shut queue";
      EXPECT_TRUE(errors.errors().empty());
    } else {
      EXPECT_EQ(steps, 0);
      EXPECT_EQ(errors.errors(), std::vector<std::string>{"Unable to sync caches for test controller"});
    }
  }
}

// A sync check under way when stop comes: Wait returns only after it ended,
// and the caches it found synced count (the workers start and end).
TEST(StartWorkers, StopWaitsForACheckUnderWay) {
  base::clock::FakeClock clock;
  auto queue = NewQueue();
  base::Notification in_check, release;
  std::atomic<bool> released{false};
  std::atomic<int> on_synced{0};
  std::stop_source stop;
  auto started = StartWorkers({.cache = "test",
                               .workers = 1,
                               .synced = {[&] {
                                 in_check.Notify();
                                 EXPECT_TRUE(release.WaitFor(60s)) << "the test's release";
                                 return true;
                               }},
                               .loops = {{queue, [&] { return queue->Get().has_value(); }}},
                               .on_synced = [&] { ++on_synced; }},
                              stop.get_token(), clock);
  clock.BlockUntilWaiters(1);
  clock.Step(100ms);
  ASSERT_TRUE(in_check.WaitFor(60s)) << "the check under way";
  std::atomic<bool> waited{false};
  std::jthread wait([&] {
    started->Wait();
    EXPECT_TRUE(released) << "Wait returned while the check was under way";
    waited = true;
  });
  stop.request_stop();
  released = true;
  release.Notify();
  wait.join();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(started->Synced());
  EXPECT_EQ(on_synced, 1);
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

// A sync that throws still marks its key done, so the key can be queued
// and handed out again.
TEST(ProcessNextWorkItem, AKeyWhoseSyncThrowsIsDone) {
  auto queue = NewQueue();
  auto failure = [](const std::string& key, const Error& err) { return SyncFailure(key + ": " + err.Text()); };
  auto sync = [](const std::string&) -> Error { throw std::runtime_error("sync broke"); };
  queue->Add("ns/a");
  EXPECT_THROW(ProcessNextWorkItem(*queue, sync, failure), std::runtime_error);
  queue->Add("ns/a");
  EXPECT_EQ(queue->Len(), 1) << "the key is still being processed";
  queue->ShutDown();
}

// The finishing line of a sync tells the time the sync took as a duration,
// whichever words the controller puts around the key.
TEST(FinishedSyncingLog, TellsTheSyncTimeAsADuration) {
  struct Case {
    const char* what;
    const char* after_key;
    base::clock::Duration took;
    const char* line;
    const char* key = "ns/a";
  };
  const Case cases[] = {
      {"service", " endpoints.", 1500ms, "Finished syncing service \"ns/a\" endpoints. (1.5s)"},
      {"daemon set", "", 12345us, "Finished syncing daemon set \"ns/a\" (12.345ms)"},
      {"namespace", "", 0ms, "Finished syncing namespace \"ns/a\" (0s)"},
      {"job", "", 90s, "Finished syncing job \"ns/a\" (1m30s)"},
      // A cluster-scoped name may hold quotes and line breaks: escaped, the
      // line stays one line and reads unambiguously.
      {"certificate request", "", 1s, "Finished syncing certificate request \"a\\\"b\\nc\" (1s)", "a\"b\nc"},
  };
  base::testing::ScopedVerbosity v(4);
  for (const auto& c : cases) {
    base::clock::FakeClock clock;
    base::testing::LogCapture log;
    const std::string key = c.key;
    {
      FinishedSyncingLog finished(c.what, key, &clock, c.after_key);
      clock.Step(c.took);
    }
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line}) << c.what;
  }
}

}  // namespace
}  // namespace unicorv::pkg::controller
