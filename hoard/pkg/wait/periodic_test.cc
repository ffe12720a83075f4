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

// A loop without a pool of its own runs on the one the process gave.
TEST(PeriodicTest, LoopsRunOnTheGivenPool) {
  static base::WorkerPool given{base::WorkerPool::Options{.keep = 0, .max_threads = 1}};
  UsePeriodicPool(given);
  EXPECT_EQ(&PeriodicPool(), &given);
  base::clock::FakeClock clock;
  base::Notification ran;
  std::atomic<size_t> threads{0};
  Periodic p(
      [&](std::stop_token) {
        threads = given.threads();
        ran.Notify();
        return true;
      },
      Periodic::Options{.period = seconds(1), .clock = &clock});
  ASSERT_TRUE(ran.WaitFor(seconds(30)));
  EXPECT_EQ(threads.load(), 1u);
}

}  // namespace
}  // namespace unicorv::hoard::pkg::wait
