/*
 * Checks the service's start and stop contract through a probe that counts its hooks and can hold
 * OnStart or OnStop at a known point. Notifications fix the order of events between threads, while
 * short timed waits show that a stop has not finished yet. Counters are compared after a join or a
 * completed Wait, when the hooks they count have run.
 */
#include "base/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/stop.h"

namespace unicorv::base {
namespace {

using namespace std::chrono_literals;

// Counts its hooks; each may be held until released.
class Probe final : public Service {
 public:
  // Waits without limit, so a test that sets hold_stop must notify release_stop before the probe
  // goes out of scope.
  ~Probe() override { StopAndJoin(); }

  std::atomic<int> starts{0}, stop_requests{0}, stops{0};
  // The results and hold flags are plain fields read by hooks on other threads, so tests set them
  // before calling Start.
  Status start_result;
  Status stop_result;
  Notification hold_start_entered, release_start;
  bool hold_start = false;
  Notification release_stop;
  bool hold_stop = false;
  std::atomic<bool> stop_saw_start_done{false};

 protected:
  Status OnStart() override {
    ++starts;
    if (hold_start) {
      hold_start_entered.Notify();
      release_start.Wait();
    }
    return start_result;
  }
  void OnStopRequested() override { ++stop_requests; }
  Status OnStop() override {
    stop_saw_start_done = starts.load() == 1;
    ++stops;
    if (hold_stop) release_stop.Wait();
    return stop_result;
  }
};

TEST(ServiceTest, EveryCallIsIdempotentFromManyThreads) {
  Probe p;
  std::vector<std::jthread> threads;
  std::atomic<int> start_ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (p.Start().ok()) ++start_ok;
    });
  }
  // Destroying the jthreads joins them, so all eight answers are in before the count is read.
  threads.clear();
  EXPECT_EQ(start_ok.load(), 8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      p.RequestStop();
      EXPECT_TRUE(p.Wait(Service::Clock::time_point::max()).ok());
    });
  }
  threads.clear();
  EXPECT_TRUE(p.Stop().ok());
  EXPECT_TRUE(p.Start().ok());  // the first start's answer, nothing runs again
  EXPECT_EQ(p.starts.load(), 1);
  EXPECT_EQ(p.stop_requests.load(), 1);
  EXPECT_EQ(p.stops.load(), 1);
  EXPECT_TRUE(p.Stopped());
}

TEST(ServiceTest, GateRefusesNewWorkAndTheTeardownWaitsForWorkInside) {
  Probe p;
  ASSERT_TRUE(p.Start().ok());
  // Brings the gate's count to 1, which keeps the teardown thread waiting ahead of OnStop.
  Gate::Pass inside = p.gate().Enter();
  ASSERT_TRUE(inside);
  p.RequestStop();
  EXPECT_FALSE(p.gate().Enter());
  EXPECT_FALSE(p.gate().TryEnter());
  EXPECT_EQ(p.Wait(20ms).code(), Code::kDeadlineExceeded);
  EXPECT_EQ(p.stops.load(), 0);  // the work inside has not drained
  // Assigning an empty pass gives up the held place: the count goes from 1 to 0 on a closed gate,
  // which wakes the teardown.
  inside = Gate::Pass();
  EXPECT_TRUE(p.Wait(Service::Clock::time_point::max()).ok());
  EXPECT_EQ(p.stops.load(), 1);
}

TEST(ServiceTest, WaitTimesOutWhileTheTeardownRunsAndAnswersItsStatus) {
  Probe p;
  p.hold_stop = true;
  p.stop_result = DataLoss("backend close failed");
  ASSERT_TRUE(p.Start().ok());
  EXPECT_EQ(p.Wait(10ms).code(), Code::kDeadlineExceeded);  // nobody asked it to stop
  p.RequestStop();  // returns at once although the teardown blocks
  EXPECT_EQ(p.Wait(10ms).code(), Code::kDeadlineExceeded);
  EXPECT_FALSE(p.Stopped());
  p.release_stop.Notify();
  EXPECT_EQ(p.Wait(Service::Clock::time_point::max()).message(), "backend close failed");
  // A repeated Stop requests nothing new and reads the stored status again.
  EXPECT_EQ(p.Stop().message(), "backend close failed");
}

TEST(ServiceTest, StopDuringStartWaitsForTheStartThenTearsDown) {
  Probe p;
  p.hold_start = true;
  Status started;
  std::jthread starter([&] { started = p.Start(); });
  // Once OnStart has been entered the state is kStarting, so the stop below must take the deferred
  // path.
  p.hold_start_entered.Wait();
  p.RequestStop();
  EXPECT_FALSE(p.gate().Enter());
  EXPECT_EQ(p.stop_requests.load(), 0);  // deferred until OnStart returns
  EXPECT_EQ(p.Wait(10ms).code(), Code::kDeadlineExceeded);
  p.release_start.Notify();
  starter.join();
  // OnStart itself returned OK; Start replaced that with Cancelled because the stop was recorded
  // meanwhile.
  EXPECT_EQ(started.code(), Code::kCancelled);
  EXPECT_TRUE(p.Wait(Service::Clock::time_point::max()).ok());
  EXPECT_EQ(p.stop_requests.load(), 1);
  EXPECT_EQ(p.stops.load(), 1);
  EXPECT_TRUE(p.stop_saw_start_done.load());
  EXPECT_EQ(p.Start().code(), Code::kCancelled);
}

TEST(ServiceTest, StopBeforeStartAndFailedStart) {
  Probe before;
  before.RequestStop();
  EXPECT_TRUE(before.Wait(Service::Clock::time_point::max()).ok());
  // The stop moved the service straight from kNew to kStopped, so Start finds started_ false and
  // never calls OnStart.
  EXPECT_EQ(before.Start().code(), Code::kCancelled);
  EXPECT_EQ(before.starts.load(), 0);
  EXPECT_EQ(before.stops.load(), 0);

  Probe failed;
  failed.start_result = Unavailable("port in use");
  EXPECT_EQ(failed.Start().message(), "port in use");
  // The second call reads the stored status; the first has already requested the stop on its own.
  EXPECT_EQ(failed.Start().message(), "port in use");
  EXPECT_TRUE(failed.Wait(Service::Clock::time_point::max()).ok());  // the partial start was torn down
  EXPECT_EQ(failed.stops.load(), 1);
  EXPECT_TRUE(failed.StopRequested());
}

TEST(ServiceTest, StopTokenFiresOnTheRequest) {
  Probe p;
  ASSERT_TRUE(p.Start().ok());
  // Taken before the stop, the token shares state with the service's stop source and so sees the
  // later request.
  std::stop_token st = p.StopToken();
  EXPECT_FALSE(st.stop_requested());
  p.RequestStop();
  // Needs no wait, because RequestStop fires the token on the calling thread before it returns.
  EXPECT_TRUE(st.stop_requested());
  EXPECT_TRUE(p.Wait(Service::Clock::time_point::max()).ok());
}

}  // namespace
}  // namespace unicorv::base
