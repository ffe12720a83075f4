#include "hoard/hoardserver/timeout_detector.h"

#include <gtest/gtest.h>

namespace unicorv::hoard::hoardserver {
namespace {

using std::chrono::milliseconds;

TEST(TimeoutDetectorTest, EachIdsEventsAreTimedApartFromTheOthers) {
  base::clock::FakeClock clock;
  TimeoutDetector td(clock, milliseconds(200));
  struct Step {
    int at_ms;  // since the start
    uint64_t id;
    bool in_time;
    int late_ms;
  } steps[] = {
      {0, 1, true, 0},      // the first of an id is in time
      {100, 2, true, 0},
      {200, 1, true, 0},    // exactly the interval
      {450, 1, false, 50},
      {450, 2, false, 150},
      {500, 1, true, 0},
  };
  const auto t0 = clock.SteadyNow();
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.at_ms << " ms, id " << s.id);
    clock.Step(t0 + milliseconds(s.at_ms) - clock.SteadyNow());
    auto [in_time, excess] = td.Observe(s.id);
    EXPECT_EQ(in_time, s.in_time);
    EXPECT_EQ(excess, milliseconds(s.late_ms));
  }
  // After a reset (a new leader) the next event is a first one again.
  clock.Step(milliseconds(1000));
  td.Reset();
  EXPECT_TRUE(td.Observe(1).first);
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver
