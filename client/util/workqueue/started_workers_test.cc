#include "client/util/workqueue/started_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/stop.h"
#include "client/util/workqueue/queue.h"
#include "machinery/util/runtime/testing/panic_recorder.h"

namespace unicorv::client::util::workqueue {
namespace {

using namespace std::chrono_literals;

// A one-off pass that throws is reported through the crash handlers, as a
// worker's step is: unguarded, its thread would end the process. The other
// passes and the workers run on, and stop still ends the run.
TEST(StartWorkers, AOneOffPassThatThrowsIsReportedByTheCrashGuard) {
  machinery::util::runtime::testing::PanicRecorder panics;
  base::clock::FakeClock clock;
  auto queue = std::make_shared<Queue>();
  queue->Add("ns/a");
  std::atomic<int> taken{0};
  std::atomic<bool> other_ran{false};
  base::Notification first_key;
  std::stop_source stop;
  auto started = StartWorkers({.loops = {{queue,
                                          [&] {
                                            auto key = queue->Get();
                                            if (!key) return false;
                                            ++taken;
                                            queue->Done(*key);
                                            first_key.Notify();
                                            return true;
                                          }}},
                               .extra = {[] { throw std::runtime_error("leftover scan broke"); },
                                         [&] { other_ran = true; }}},
                              stop.get_token(), clock);
  clock.BlockUntilWaiters(1);
  clock.Step(100ms);  // the caches' check: nothing to wait for
  ASSERT_TRUE(first_key.WaitFor(60s)) << "the workers started";
  stop.request_stop();
  started->Wait();  // joins the passes
  EXPECT_EQ(panics.Texts(), std::vector<std::string>{"leftover scan broke"});
  EXPECT_TRUE(other_ran);
  EXPECT_EQ(taken, 1);
  EXPECT_TRUE(queue->ShuttingDown());
}

}  // namespace
}  // namespace unicorv::client::util::workqueue
