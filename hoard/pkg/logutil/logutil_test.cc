/*
 * Tests the duration text and the merging of repeated log lines. The logger runs without its
 * periodic loop, on a clock the tests move by hand, and its sink appends to a vector, so each test
 * decides when a window ends and sees exactly which lines came out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "hoard/pkg/logutil/duration.h"
#include "hoard/pkg/logutil/merge_logger.h"

namespace unicorv::hoard::pkg::logutil {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

TEST(DurationStringTest, Forms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {999ns, "999ns"},      {1500ns, "1.5\u00b5s"},  {250ms, "250ms"},
      {1500ms, "1.5s"},     {90s, "1m30s"},        {3600s + 2s, "1h0m2s"},  {-1500ms, "-1.5s"},
      {1s + 10ms, "1.01s"}, {1200ms, "1.2s"},
  };
  // The cases cover each unit, a zero minute between hours and seconds, a zero inside a fraction
  // (1.01s) and a negative value.
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want) << c.d.count();
}

struct Recorded {
  Level level;
  std::string text;
};

class MergeLoggerTest : public ::testing::Test {
 protected:
  MergeLoggerTest()
      : log_([this](Level l, std::string_view t) { lines_.push_back({l, std::string(t)}); },
             [this] { return now_; }, /*start_thread=*/false) {}

  // This and lines_ are declared before log_, whose callbacks refer to them, so they are built
  // earlier and destroyed later.
  TimePoint now_ = TimePoint(std::chrono::seconds(1'000'000));
  std::vector<Recorded> lines_;
  MergeLogger log_;
};

TEST_F(MergeLoggerTest, RepeatsAreCountedAndSummarisedOnce) {
  // The bare percent sign must pass through formatting unchanged.
  log_.MergeWarningf("dropped {} since 100% full", "a");
  now_ += 200ms;
  log_.MergeWarningf("dropped {} since 100% full", "a");
  now_ += 200ms;
  log_.MergeWarningf("dropped {} since 100% full", "a");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].text, "dropped a since 100% full");

  // Only 400 ms have passed since the first line.
  log_.TickForTest(now_);  // window of the first line not over yet
  EXPECT_EQ(lines_.size(), 1u);
  log_.TickForTest(TimePoint(std::chrono::seconds(1'000'001)) + 300ms);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1].level, Level::kWarning);
  // The count is 2 because the first of the three lines was written directly; the time runs from
  // that line to the tick, 1.3 s.
  EXPECT_EQ(lines_[1].text, "dropped a since 100% full [merged 2 repeated lines in 1.3s]");
}

TEST_F(MergeLoggerTest, LevelsMergeApartAndQuietLinesAreForgotten) {
  log_.MergeWarning("x");
  log_.MergeError("x");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1].level, Level::kError);

  // Exactly one period later the window counts as over.
  now_ += 1s;
  log_.TickForTest(now_);  // no repeats: both leave the table silently
  EXPECT_EQ(lines_.size(), 2u);
  log_.MergeWarning("x");  // written at once again
  EXPECT_EQ(lines_.size(), 3u);
}

}  // namespace
}  // namespace unicorv::hoard::pkg::logutil
