#include "hoard/pkg/wait/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "base/clock/clock.h"
#include "base/stop.h"
#include "base/worker_pool.h"

namespace unicorv::hoard::pkg::wait {
namespace {

using std::chrono::seconds;

// A loop without a pool of its own runs on the process's loop pool.
TEST(PeriodicTest, LoopsRunOnTheProcessLoopPool) {
  base::clock::FakeClock clock;
  base::Notification ran;
  std::atomic<size_t> threads{0};
  Periodic p(
      [&](std::stop_token) {
        threads = base::LoopPool().threads();
        ran.Notify();
        return true;
      },
      Periodic::Options{.period = seconds(1), .clock = &clock});
  ASSERT_TRUE(ran.WaitFor(seconds(30)));
  EXPECT_GE(threads.load(), 1u);
}

}  // namespace
}  // namespace unicorv::hoard::pkg::wait
