/*
 * Drives traces with a fake clock, so that each duration in the timeline is exact, and checks the
 * rendered text, the log threshold and the wall time format.
 */
#include "server/util/trace/trace.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"

using namespace std::chrono_literals;

namespace unicorv::server::util::trace {
namespace {

TEST(Trace, TimelineMeasuresEachStepFromStartAndFromThePreviousStep) {
  base::clock::FakeClock clock;
  Trace t("Update \"x\"", &clock);
  clock.Step(2ms);
  t.Step("decoded");
  clock.Step(1500us);
  t.Step("stored");
  clock.Step(1s);
  std::string text = t.Text(clock.Now());
  // Only the beginning of the header line is compared, since the start time after it depends on
  // the fake clock and the local zone.
  auto first = text.substr(0, text.find('\n'));
  EXPECT_EQ(first.rfind("Trace \"Update \\\"x\\\"\" (started ", 0), 0u) << first;
  // The first bracket counts from the start, the second from the step before: 2 ms + 1.5 ms = 3.5
  // ms, then 1.5 ms.
  EXPECT_NE(text.find("\n[2ms] [2ms] decoded\n[3.5ms] [1.5ms] stored\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Update \\\"x\\\"\" [1.0035s] [1s] END\n"), std::string::npos) << text;
  EXPECT_EQ(t.TotalTime(), 1003500us);
}

TEST(Trace, LiteralAndMadeStepsKeepTheirTextsAndOrderAsTheTimelineGrows) {
  base::clock::FakeClock clock;
  Trace t("many", &clock);
  std::string want;
  // Nine steps outgrow the six slots StepAt reserves, so the stored steps are moved once; a view
  // into a moved short string would show up here as wrong text.
  for (int i = 0; i < 9; ++i) {
    clock.Step(1ms);
    if (i % 3 == 0) {
      t.Step("literal step");
      want += "] literal step\n";
    } else if (i % 3 == 1) {
      std::string made = "made " + std::to_string(i);  // short enough to sit inside the string
      t.Step(made);
      want += "] " + made + "\n";
    } else {
      t.Step(std::string(40, 'a' + i));
      want += "] " + std::string(40, 'a' + i) + "\n";
    }
  }
  std::string got;
  std::string text = t.Text(clock.Now());
  // Step lines begin with a bracket while the END line begins with the quoted name, so this search
  // skips both header and END.
  for (size_t at = text.find("\n["); at != std::string::npos; at = text.find("\n[", at + 1)) {
    size_t end = text.find('\n', at + 1);
    std::string line = text.substr(at + 1, end - at - 1);
    // Cutting at the last bracket drops the durations; it works because no message here contains
    // one.
    got += line.substr(line.rfind(']')) + "\n";
  }
  EXPECT_EQ(got, want) << text;
}

TEST(Trace, WithoutStepsBothEndDurationsRunFromTheStart) {
  base::clock::FakeClock clock;
  Trace t("list", &clock);
  clock.Step(7ms);
  std::string text = t.Text(clock.Now());
  EXPECT_NE(text.find("\n\"list\" [7ms] [7ms] END\n"), std::string::npos) << text;
}

TEST(Trace, LogIfLongLogsFromTheThresholdOnAndLogAlways) {
  base::clock::FakeClock clock;
  base::testing::LogCapture log;
  auto logged = [&log](std::string_view name) {
    size_t n = 0;
    // Counts captured lines by adding the bool of a match at position 0, so other log lines don't
    // disturb the count.
    for (const auto& l : log.Lines()) n += l.rfind(std::string("Trace \"") + std::string(name) + "\" (started ", 0) == 0;
    return n;
  };
  Trace quick("quick", &clock);
  clock.Step(5ms);
  quick.LogIfLong(10ms);
  EXPECT_EQ(logged("quick"), 0u);
  clock.Step(5ms);
  quick.LogIfLong(10ms);  // equal counts as long
  EXPECT_EQ(logged("quick"), 1u);
  Trace now("now", &clock);
  // No time has passed on the fake clock, so this compares 0 >= 0 and logs.
  now.LogIfLong(0ms);
  EXPECT_EQ(logged("now"), 1u);
  now.Log();
  EXPECT_EQ(logged("now"), 2u);
}

TEST(Trace, LongTimeShowsFractionAndZone) {
  // The zone is process-wide state, and tzset makes the C library reread it before LongTime calls
  // localtime_r.
  setenv("TZ", "UTC", 1);
  tzset();
  base::clock::Time t{std::chrono::seconds(1136214245) + 120ms};
  EXPECT_EQ(LongTime(t), "2006-01-02 15:04:05.12 +0000 UTC");
  EXPECT_EQ(LongTime(base::clock::Time{std::chrono::seconds(1136214245)}), "2006-01-02 15:04:05 +0000 UTC");
}

}  // namespace
}  // namespace unicorv::server::util::trace
