/*
 * Checks the cron parser and the search for the next activation with tables of texts and expected
 * results. A helper folds parsing, searching and formatting into one string, so a parse failure or
 * a schedule that never fires can be compared like any other result. The table cases run in UTC;
 * one test switches the process to a zone with daylight saving to check local midnights.
 */
#include "pkg/util/cron/cron.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace unicorv::pkg::util::cron {
namespace {

namespace metav1 = machinery::apis::meta::v1;

metav1::Time At(const char* rfc3339) {
  auto t = metav1::Time::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  // Converted to UTC because the search runs in the zone of the time it is given.
  return t.ok() ? t->In(metav1::Zone::kUTC) : metav1::Time();
}

std::string Next(const char* spec, const char* from) {
  auto s = ParseStandard(spec);
  if (!s.ok()) return "parse: " + s.status().message();
  metav1::Time t = s->Next(At(from));
  // The zero time is what the search returns when it gives up; a fixed word stands for it in the
  // table.
  if (t.IsZero()) return "zero";
  return t.FormatRFC3339();
}

// Some cases worked out: "5/20" allows minutes 5, 25 and 45, so 10:26 leads to 10:45. "0 0 31 * *"
// from 1 April passes over April, which has no 31st, and lands on 31 May. "0 0 29 2 *" from March
// 2017 finds the leap year 2020 within the limit, while 30 February never comes and gives "zero".
TEST(CronNextTest, Schedules) {
  struct Case {
    const char* spec;
    const char* from;
    const char* want;
  } cases[] = {
      {"* * * * *", "2017-06-01T12:00:00Z", "2017-06-01T12:01:00Z"},
      {"* * * * *", "2017-06-01T12:00:59.5Z", "2017-06-01T12:01:00Z"},
      {"0 * * * *", "2017-06-01T10:00:00Z", "2017-06-01T11:00:00Z"},
      {"0 * * * *", "2017-06-01T10:00:30Z", "2017-06-01T11:00:00Z"},
      {"*/15 * * * *", "2017-06-01T10:16:00Z", "2017-06-01T10:30:00Z"},
      {"5/20 * * * *", "2017-06-01T10:26:00Z", "2017-06-01T10:45:00Z"},
      // A step past the field's end leaves the first value alone.
      {"59/2147483647 * * * *", "2017-06-01T10:26:00Z", "2017-06-01T10:59:00Z"},
      {"* */2147483647 * * *", "2017-06-01T10:26:00Z", "2017-06-02T00:00:00Z"},
      {"10-12,40 3 * * *", "2017-06-01T03:12:00Z", "2017-06-01T03:40:00Z"},
      {"30 2 * * *", "2017-12-31T03:00:00Z", "2018-01-01T02:30:00Z"},
      {"0 0 1 * *", "2017-01-31T00:00:00Z", "2017-02-01T00:00:00Z"},
      {"0 0 31 * *", "2017-04-01T00:00:00Z", "2017-05-31T00:00:00Z"},
      {"0 0 29 2 *", "2017-03-01T00:00:00Z", "2020-02-29T00:00:00Z"},
      {"0 0 30 2 *", "2017-03-01T00:00:00Z", "zero"},
      {"0 9 * JAN-mar mon", "2017-06-01T00:00:00Z", "2018-01-01T09:00:00Z"},
      {"0 9 * * SUN", "2017-06-01T00:00:00Z", "2017-06-04T09:00:00Z"},   // 2017-06-01 is a Thursday
      {"0 0 13 * 5", "2017-06-01T00:00:00Z", "2017-06-02T00:00:00Z"},    // either day field: a Friday first
      {"0 0 13 * *", "2017-06-01T00:00:00Z", "2017-06-13T00:00:00Z"},
      {"0 0 * * 5", "2017-06-01T00:00:00Z", "2017-06-02T00:00:00Z"},
      // A day field starting with "*" marks the rule "both days must match".
      {"0 0 */2 * 5", "2017-06-01T00:00:00Z", "2017-06-09T00:00:00Z"},
      {"0 0 ? * 2", "2017-06-01T00:00:00Z", "2017-06-06T00:00:00Z"},
      {"@hourly", "2017-06-01T10:59:59Z", "2017-06-01T11:00:00Z"},
      {"@daily", "2017-06-01T10:00:00Z", "2017-06-02T00:00:00Z"},
      {"@midnight", "2017-06-01T00:00:00Z", "2017-06-02T00:00:00Z"},
      {"@weekly", "2017-06-01T10:00:00Z", "2017-06-04T00:00:00Z"},
      {"@monthly", "2017-06-01T10:00:00Z", "2017-07-01T00:00:00Z"},
      {"@yearly", "2017-06-01T10:00:00Z", "2018-01-01T00:00:00Z"},
      {"@annually", "2017-06-01T10:00:00Z", "2018-01-01T00:00:00Z"},
      {"@every 90s", "2017-06-01T10:00:00.7Z", "2017-06-01T10:01:30Z"},
      {"@every 1500ms", "2017-06-01T10:00:00Z", "2017-06-01T10:00:01Z"},
      {"@every 10ms", "2017-06-01T10:00:00Z", "2017-06-01T10:00:01Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(Next(c.spec, c.from), c.want) << c.spec << " after " << c.from;
}

TEST(CronParseTest, Errors) {
  struct Case {
    const char* spec;
    const char* want;
  } cases[] = {
      {"", "Empty spec string"},
      {"* * * *", "Expected exactly 5 fields, found 4: * * * *"},
      {"0 * * * * *", "Expected exactly 5 fields, found 6: 0 * * * * *"},
      {"1-2-3 * * * *", "Too many hyphens: 1-2-3"},
      {"*/2/3 * * * *", "Too many slashes: */2/3"},
      {"* * 0 * *", "Beginning of range (0) below minimum (1): 0"},
      {"60 * * * *", "End of range (60) above maximum (59): 60"},
      {"* 5-24 * * *", "End of range (24) above maximum (23): 5-24"},
      {"* * * * 7", "End of range (7) above maximum (6): 7"},
      {"30-10 * * * *", "Beginning of range (30) beyond end of range (10): 30-10"},
      {"*/0 * * * *", "Step of range should be a positive number: */0"},
      {"x * * * *", "Failed to parse int from x: parsing \"x\": invalid syntax"},
      {"* * * foo *", "Failed to parse int from foo: parsing \"foo\": invalid syntax"},
      {"*/-5 * * * *", "Negative number (-5) not allowed: -5"},
      {"@every x", "Failed to parse duration @every x: time: invalid duration \"x\""},
      // Bytes that are not UTF-8 are quoted in the message, never handed to a
      // formatter that may assert on them.
      {"0 0 30 \xc4 *", "Failed to parse int from \xc4: parsing \"\\xc4\": invalid syntax"},
      {"@every 1\xff", "Failed to parse duration @every 1\xff: time: invalid duration \"1\\xff\""},
      {"@often", "Unrecognized descriptor: @often"},
      {"@daily ", "Unrecognized descriptor: @daily "},
  };
  for (const auto& c : cases) {
    auto s = ParseStandard(c.spec);
    // Stops at a text that parses, since there is then no error message to compare.
    ASSERT_FALSE(s.ok()) << c.spec;
    EXPECT_EQ(s.status().message(), c.want) << c.spec;
  }
}

TEST(CronNextTest, LocalZoneFollowsTheWallClock) {
  // Midnight in the process's zone, wherever it is.
  const char* old = std::getenv("TZ");
  // Copied, because setenv may overwrite or free the text that getenv points to.
  std::string saved = old ? old : "";
  setenv("TZ", "America/New_York", 1);
  // localtime_r need not look at TZ again by itself, so the change is made known here.
  tzset();
  auto s = ParseStandard("0 0 * * *");
  ASSERT_TRUE(s.ok());
  // 2017-03-12 is a daylight-saving change day in that zone.
  metav1::Time t = s->Next(metav1::Time::Unix(1489276800, 0, metav1::Zone::kLocal));  // 2017-03-12T00:00:00Z
  // The start is 19:00 on 11 March in New York. The next local midnight comes five hours later,
  // still in standard time at UTC-5.
  EXPECT_EQ(t.FormatRFC3339(), "2017-03-12T05:00:00Z");
  t = s->Next(t);
  // Clocks go forward at 02:00 on the 12th, so this midnight is at UTC-4 and comes only 23 hours
  // after the last one.
  EXPECT_EQ(t.FormatRFC3339(), "2017-03-13T04:00:00Z");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // An unset TZ differs from an empty one, so the variable is removed, not set to the empty
    // copy.
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace unicorv::pkg::util::cron
