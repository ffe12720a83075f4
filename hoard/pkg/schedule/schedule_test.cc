#include "base/mutex.h"
#include "hoard/pkg/schedule/schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/stop.h"
#include "base/testing/held_runs.h"

namespace unicorv::hoard::pkg::schedule {
namespace {

TEST(FifoTest, RunsInOrderAndCounts) {
  auto s = NewFIFOScheduler();
  s->WaitFinish(0);  // empty queue: returns at once
  base::Notification release;
  base::Notification started;
  std::vector<int> order;
  (void)s->Schedule([&](std::stop_token) {
    started.Notify();
    release.Wait();
    order.push_back(0);
  });
  started.Wait();
  for (int i = 1; i <= 3; ++i) (void)s->Schedule([&, i](std::stop_token) { order.push_back(i); });
  EXPECT_EQ(s->Pending(), 4);  // the running job counts
  EXPECT_EQ(s->Scheduled(), 1);
  EXPECT_EQ(s->Finished(), 0);
  release.Notify();
  s->WaitFinish(4);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(s->Finished(), 4);
  EXPECT_EQ(s->Pending(), 0);
  EXPECT_TRUE(s->Stop().ok());
}

TEST(FifoTest, StopRunsQueuedJobsWithCancelledToken) {
  auto s = NewFIFOScheduler();
  base::Notification started;
  std::atomic<int> cancelled_seen{0};
  (void)s->Schedule([&](std::stop_token st) {
    started.Notify();
    // A long job: runs until Stop cancels its token.
    base::Mutex m;
    base::CondVar cv;
    base::MutexLock l(m);
    cv.Wait(l, st, [] { return false; });
    ++cancelled_seen;
  });
  started.Wait();
  for (int i = 0; i < 3; ++i) {
    (void)s->Schedule([&](std::stop_token st) {
      if (st.stop_requested()) ++cancelled_seen;
    });
  }
  ASSERT_TRUE(s->Stop().ok());
  EXPECT_EQ(cancelled_seen.load(), 4);
  EXPECT_TRUE(base::Is(s->Schedule([](std::stop_token) {}), kErrStopping));
  EXPECT_TRUE(s->Stop().ok());  // a second stop is harmless
}

TEST(FifoTest, WaitAnswersDeadlineWhileAJobIsStuck) {
  auto s = NewFIFOScheduler();
  base::Notification started, release;
  ASSERT_TRUE(s->Schedule([&](std::stop_token) {
                 started.Notify();
                 release.Wait();  // ignores the stop
               }).ok());
  started.Wait();
  s->RequestStop();
  EXPECT_TRUE(base::Is(s->Schedule([](std::stop_token) {}), kErrStopping));
  EXPECT_EQ(s->Wait(std::chrono::milliseconds(1)).code(), base::Code::kDeadlineExceeded);
  release.Notify();
  EXPECT_TRUE(s->Wait(base::Service::Clock::time_point::max()).ok());
  EXPECT_EQ(s->Finished(), 1);
}

TEST(FifoTest, StopIdleReturns) {
  auto s = NewFIFOScheduler();
  EXPECT_TRUE(s->Stop().ok());
  EXPECT_EQ(s->Finished(), 0);
}

// The schedulers share their threads: a scheduler stuck in a job holds up
// none of the others, and each still runs its own jobs one at a time, in
// order.
TEST(FifoTest, SchedulersOnSharedThreadsNeitherBlockEachOtherNorOverlap) {
  auto stuck = NewFIFOScheduler();
  base::Notification started, release;
  ASSERT_TRUE(stuck->Schedule([&](std::stop_token) {
                     started.Notify();
                     release.Wait();
                   }).ok());
  started.Wait();
  constexpr int kSchedulers = 8, kJobs = 50;
  std::vector<std::unique_ptr<Scheduler>> scheds;
  std::vector<std::vector<int>> order(kSchedulers);
  std::vector<std::atomic<int>> inside(kSchedulers);
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < kSchedulers; ++i) scheds.push_back(NewFIFOScheduler());
  for (int j = 0; j < kJobs; ++j) {
    for (int i = 0; i < kSchedulers; ++i) {
      ASSERT_TRUE(scheds[i]->Schedule([&, i, j](std::stop_token) {
                              if (inside[i].fetch_add(1) != 0) overlapped = true;
                              order[i].push_back(j);
                              inside[i].fetch_sub(1);
                            }).ok());
    }
  }
  for (auto& s : scheds) s->WaitFinish(kJobs);  // while `stuck` still holds its job
  EXPECT_FALSE(overlapped);
  std::vector<int> want(kJobs);
  for (int j = 0; j < kJobs; ++j) want[j] = j;
  for (int i = 0; i < kSchedulers; ++i) EXPECT_EQ(order[i], want) << i;
  for (auto& s : scheds) EXPECT_TRUE(s->Stop().ok());
  release.Notify();
  EXPECT_TRUE(stuck->Stop().ok());
}

// The shared threads have a fixed budget: schedulers with a job at once past
// it queue their drains and start no thread; each runs once a thread frees.
TEST(FifoTest, DrainsPastThePoolsBudgetQueueAndStartNoThread) {
  const size_t budget = SchedulerPoolBudget();
  base::testing::HeldRuns runs;
  std::vector<std::unique_ptr<Scheduler>> scheds;
  for (size_t i = 0; i <= budget; ++i) {
    scheds.push_back(NewFIFOScheduler());
    ASSERT_TRUE(scheds.back()->Schedule([&](std::stop_token) { EXPECT_TRUE(runs.Enter()); }).ok());
  }
  ASSERT_TRUE(runs.WaitStarted(budget));
  EXPECT_GE(SchedulerPool().queued(), 1u) << "a drain past the budget started a thread";
  EXPECT_LE(SchedulerPool().threads(), budget);
  runs.Release();
  for (auto& s : scheds) s->WaitFinish(1);
  EXPECT_EQ(runs.started(), budget + 1);
  for (auto& s : scheds) EXPECT_TRUE(s->Stop().ok());
}

}  // namespace
}  // namespace unicorv::hoard::pkg::schedule
