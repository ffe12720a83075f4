#include "server/endpoints/request/later_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace unicorv::server::endpoints::request {
namespace {

using namespace std::chrono_literals;

// What ran, in order, on the clock's thread.
struct Ran {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::string> names GUARDED_BY(mu);

  LaterWatch::Fn Fn(std::string name) {
    return std::make_shared<const std::function<void()>>([this, name] {
      base::MutexLock lock(mu);
      names.push_back(name);
      cv.NotifyAll();
    });
  }
  // Bounded, so that a deadline nothing watches fails the test.
  std::vector<std::string> WaitFor(size_t n) {
    base::MutexLock lock(mu);
    (void)cv.WaitFor(lock, 20s, [&]() REQUIRES(mu) { return names.size() >= n; });
    return names;
  }
};

// Each deadline runs once it is due, in the order they fall due, whatever
// order they came in: one earlier than the armed timer arms it again, and
// a timer whose entry went fires with nothing due and is armed for the
// next. A removed one never runs.
TEST(LaterWatch, RunsEachDeadlineWhenDueAndNoneRemoved) {
  auto& watch = LaterWatch::Get();
  Ran ran;
  base::clock::Clock& clock = base::clock::RealClock::Get();
  const auto start = clock.SteadyNow();
  std::vector<LaterWatch::Fn> kept;  // the callers' share of each function
  auto add = [&](std::string name, base::clock::Duration after) {
    kept.push_back(ran.Fn(std::move(name)));
    return watch.Add(start + after, kept.back());
  };
  auto late = add("late", 400ms);
  auto gone_first = add("gone-first", 60ms);  // arms the timer, then goes
  auto early = add("early", 120ms);
  auto gone = add("gone", 200ms);
  auto middle = add("middle", 250ms);
  EXPECT_TRUE(watch.Remove(gone_first));
  EXPECT_FALSE(gone_first);
  EXPECT_TRUE(watch.Remove(gone));
  EXPECT_EQ(ran.WaitFor(3), (std::vector<std::string>{"early", "middle", "late"}));
  EXPECT_GE(clock.SteadyNow(), start + 400ms);
  EXPECT_FALSE(watch.Remove(late)) << "ran already";
  (void)early;
  (void)middle;

  // One due at once runs at once.
  auto now = watch.Add(clock.SteadyNow() - 1s, ran.Fn("past"));
  EXPECT_EQ(ran.WaitFor(4).back(), "past");
  (void)now;
}

}  // namespace
}  // namespace unicorv::server::endpoints::request
