/*
 * Turns a schedule text into one 64-bit mask per time field, bit v standing for value v, and finds
 * the next activation by moving a time forward until it fits all the masks. Parsing goes from the
 * whole text to fields, comma items, ranges and single numbers, and the first error ends it. The
 * search works from month down to second; when a smaller unit rolls over into a larger one, it
 * starts again at the top. "@every" schedules skip the masks and add a fixed count of seconds.
 */
#include "pkg/util/cron/cron.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "base/strings/text.h"
#include "base/strings/quote.h"

namespace unicorv::pkg::util::cron {

namespace metav1 = machinery::apis::meta::v1;

namespace {

// Set on a field written with "*" or "?": the day rule treats it as
// unrestricted.
constexpr uint64_t kStarBit = uint64_t{1} << 63;

// Inclusive limits of one field, with its names, or null when it takes numbers only. max must stay
// below 63, as values are bit positions and bit 63 is the star mark.
struct Bounds {
  int min, max;
  const std::map<std::string, int, std::less<>>* names;
};

const std::map<std::string, int, std::less<>> kMonthNames = {
    {"jan", 1}, {"feb", 2}, {"mar", 3}, {"apr", 4},  {"may", 5},  {"jun", 6},
    {"jul", 7}, {"aug", 8}, {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12}};
// Sunday is 0, the same numbering as tm_wday, which Weekday returns. A 7 is above the field's
// maximum and is refused.
const std::map<std::string, int, std::less<>> kDayNames = {{"sun", 0}, {"mon", 1}, {"tue", 2}, {"wed", 3},
                                                           {"thu", 4}, {"fri", 5}, {"sat", 6}};

constexpr Bounds kMinutes{0, 59, nullptr};
constexpr Bounds kHours{0, 23, nullptr};
constexpr Bounds kDom{1, 31, nullptr};
const Bounds kMonths{1, 12, &kMonthNames};
const Bounds kDow{0, 6, &kDayNames};

base::Status Fail(std::string msg) { return base::InvalidArgument(std::move(msg)); }

using base::strings::Split;

// Splits on runs of white space, so leading, trailing and doubled blanks give no empty fields.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// A decimal integer with an optional sign, as the number parser of the
// schedules' original tooling reads it, with its error text.
base::Result<int> ParseInt(std::string_view expr) {
  std::string_view digits = expr;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto syntax = [&] {
    return Fail(fmt::format("Failed to parse int from {}: parsing {}: invalid syntax", expr,
                            base::strings::Quote(expr)));
  };
  if (digits.empty()) return syntax();
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
    v = v * 10 + (c - '0');
    // Stopping here keeps v far from overflowing. 2^31 itself passes so that -2147483648 can be
    // read; without the minus sign the check after the loop refuses it.
    if (v > int64_t{1} << 31) {
      return Fail(fmt::format("Failed to parse int from {}: parsing {}: value out of range", expr,
                              base::strings::Quote(expr)));
    }
  }
  if (neg) v = -v;
  if (v > INT32_MAX) {
    return Fail(fmt::format("Failed to parse int from {}: parsing {}: value out of range", expr,
                            base::strings::Quote(expr)));
  }
  return static_cast<int>(v);
}

base::Result<int> ParseNonNegative(std::string_view expr) {
  UNICORV_ASSIGN_OR_RETURN(int v, ParseInt(expr));
  if (v < 0) return Fail(fmt::format("Negative number ({}) not allowed: {}", v, expr));
  return v;
}

base::Result<int> ParseIntOrName(std::string_view expr, const Bounds& b) {
  if (b.names != nullptr) {
    std::string lower(expr);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto it = b.names->find(lower);
    if (it != b.names->end()) return it->second;
  }
  // Text that is no known name ends up here too, so "foo" as a month gets the number parser's
  // syntax error.
  return ParseNonNegative(expr);
}

// Sets the bits min, min + step and so on up to max: Bits(5, 59, 20) sets 5, 25 and 45. The step
// must be positive or the loop would not end, and max must be at most 63; Range makes sure of both
// before it calls this.
uint64_t Bits(int min, int max, int step) {
  uint64_t bits = 0;
  // Counted wide: a step of up to 2^31 - 1 is the user's and must not wrap.
  for (int64_t i = min; i <= max; i += step) bits |= uint64_t{1} << i;
  return bits;
}

// The star bit matters beyond the value bits. In "0 0 13 * *" the weekday mask holds every day;
// without the mark the day rule would take either field and fire daily instead of on the 13th.
uint64_t All(const Bounds& b) { return Bits(b.min, b.max, 1) | kStarBit; }

base::Result<uint64_t> Range(std::string_view expr, const Bounds& b) {
  auto range_and_step = Split(expr, '/');
  auto low_and_high = Split(range_and_step[0], '-');
  const bool single = low_and_high.size() == 1;
  int start, end, step = 1;
  uint64_t extra = 0;
  if (low_and_high[0] == "*" || low_and_high[0] == "?") {
    start = b.min;
    end = b.max;
    extra = kStarBit;
  } else {
    UNICORV_ASSIGN_OR_RETURN(start, ParseIntOrName(low_and_high[0], b));
    if (low_and_high.size() == 1) {
      end = start;
    } else if (low_and_high.size() == 2) {
      UNICORV_ASSIGN_OR_RETURN(end, ParseIntOrName(low_and_high[1], b));
    } else {
      return Fail(fmt::format("Too many hyphens: {}", expr));
    }
  }
  if (range_and_step.size() == 2) {
    UNICORV_ASSIGN_OR_RETURN(step, ParseNonNegative(range_and_step[1]));
    // "N/step" runs from N to the field's maximum.
    if (single) end = b.max;
  } else if (range_and_step.size() > 2) {
    return Fail(fmt::format("Too many slashes: {}", expr));
  }
  // A lone number has start equal to end, so minute 60 passes this check and is reported by the
  // next one as an end above the maximum.
  if (start < b.min) return Fail(fmt::format("Beginning of range ({}) below minimum ({}): {}", start, b.min, expr));
  if (end > b.max) return Fail(fmt::format("End of range ({}) above maximum ({}): {}", end, b.max, expr));
  if (start > end) return Fail(fmt::format("Beginning of range ({}) beyond end of range ({}): {}", start, end, expr));
  if (step == 0) return Fail(fmt::format("Step of range should be a positive number: {}", expr));
  return Bits(start, end, step) | extra;
}

base::Result<uint64_t> Field(std::string_view field, const Bounds& b) {
  uint64_t bits = 0;
  for (std::string_view item : Split(field, ',')) {
    UNICORV_ASSIGN_OR_RETURN(uint64_t r, Range(item, b));
    // Items are merged, so repeated values do no harm, and one starred item marks the whole field.
    bits |= r;
  }
  return bits;
}

// Civil time in a zone, normalised the way calendar arithmetic needs it.
struct Civil {
  int year, month, day, hour, minute, second;
};

Civil Break(int64_t unix, metav1::Zone zone) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  if (zone == metav1::Zone::kUTC) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// The inverse of Break. It also takes values out of range: month 13 becomes January of the next
// year, and 32 January becomes 1 February. The search relies on this when it adds 1 to a month or
// a day.
int64_t Make(const Civil& c, metav1::Zone zone) {
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  // Lets mktime work out whether daylight saving holds at that time.
  tm.tm_isdst = -1;
  return zone == metav1::Zone::kUTC ? static_cast<int64_t>(timegm(&tm)) : static_cast<int64_t>(mktime(&tm));
}

int Weekday(int64_t unix, metav1::Zone zone) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  if (zone == metav1::Zone::kUTC) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  return tm.tm_wday;
}

}  // namespace

base::Result<Schedule> ParseStandard(std::string_view spec) {
  if (spec.empty()) return Fail("Empty spec string");
  Schedule s;
  if (spec[0] == '@') {
    auto fields = [&](uint64_t minute, uint64_t hour, uint64_t dom, uint64_t month, uint64_t dow) {
      s.minute_ = minute;
      s.hour_ = hour;
      s.dom_ = dom;
      s.month_ = month;
      s.dow_ = dow;
      return s;
    };
    const uint64_t first_minute = uint64_t{1} << kMinutes.min, first_hour = uint64_t{1} << kHours.min;
    // Descriptors are compared as a whole, so letter case and trailing blanks count.
    if (spec == "@yearly" || spec == "@annually") {
      return fields(first_minute, first_hour, uint64_t{1} << kDom.min, uint64_t{1} << kMonths.min, All(kDow));
    }
    if (spec == "@monthly") return fields(first_minute, first_hour, uint64_t{1} << kDom.min, All(kMonths), All(kDow));
    // The day of month carries the star bit, so both day fields must match and Sunday alone
    // decides.
    if (spec == "@weekly") return fields(first_minute, first_hour, All(kDom), All(kMonths), uint64_t{1} << kDow.min);
    if (spec == "@daily" || spec == "@midnight") {
      return fields(first_minute, first_hour, All(kDom), All(kMonths), All(kDow));
    }
    if (spec == "@hourly") return fields(first_minute, All(kHours), All(kDom), All(kMonths), All(kDow));
    constexpr std::string_view kEvery = "@every ";
    if (spec.substr(0, kEvery.size()) == kEvery) {
      auto d = metav1::Duration::Parse(spec.substr(kEvery.size()));
      if (!d.ok()) return Fail(fmt::format("Failed to parse duration {}: {}", spec, d.status().message()));
      // At least one second; parts of a second are dropped.
      s.every_seconds_ = std::max<int64_t>(1, d->nanos / 1000000000);
      return s;
    }
    return Fail(fmt::format("Unrecognized descriptor: {}", spec));
  }
  auto f = Fields(spec);
  if (f.size() != 5) return Fail(fmt::format("Expected exactly 5 fields, found {}: {}", f.size(), spec));
  UNICORV_ASSIGN_OR_RETURN(s.minute_, Field(f[0], kMinutes));
  UNICORV_ASSIGN_OR_RETURN(s.hour_, Field(f[1], kHours));
  UNICORV_ASSIGN_OR_RETURN(s.dom_, Field(f[2], kDom));
  UNICORV_ASSIGN_OR_RETURN(s.month_, Field(f[3], kMonths));
  UNICORV_ASSIGN_OR_RETURN(s.dow_, Field(f[4], kDow));
  return s;
}

metav1::Time Schedule::Next(const metav1::Time& from) const {
  const metav1::Zone zone = from.zone();
  if (every_seconds_ > 0) return metav1::Time::Unix(from.UnixSeconds() + every_seconds_, 0, zone);

  auto has = [](uint64_t bits, int v) { return (bits >> v) & 1; };
  auto day_matches = [&](int64_t t) {
    Civil c = Break(t, zone);
    bool dom = has(dom_, c.day), dow = has(dow_, Weekday(t, zone));
    if ((dom_ & kStarBit) || (dow_ & kStarBit)) return dom && dow;
    return dom || dow;
  };

  // The next whole second after `from`.
  int64_t t = from.UnixSeconds() + 1;
  // True once t has been moved. The first move sets the smaller units to their lowest value; later
  // moves find them there already.
  bool added = false;
  const int year_limit = Break(t, zone).year + 5;

wrap:
  // Ends the search for dates that never come: "0 0 30 2 *" from 2017 gives up on reaching 2023.
  if (Break(t, zone).year > year_limit) return metav1::Time();
  while (!has(month_, Break(t, zone).month)) {
    Civil c = Break(t, zone);
    if (!added) {
      added = true;
      // Goes to day 1 before adding a month: 31 January plus a month would be 31 February, which
      // turns into a day in March and skips February.
      c = {c.year, c.month, 1, 0, 0, 0};
      t = Make(c, zone);
      c = Break(t, zone);
    }
    t = Make({c.year, c.month + 1, c.day, c.hour, c.minute, c.second}, zone);
    // January means a new year, so the year limit has to be checked again.
    if (Break(t, zone).month == 1) goto wrap;
  }
  while (!day_matches(t)) {
    Civil c = Break(t, zone);
    if (!added) {
      added = true;
      t = Make({c.year, c.month, c.day, 0, 0, 0}, zone);
      c = Break(t, zone);
    }
    // Adds a calendar day, not 86400 seconds, so a local day of 23 or 25 hours still leads to the
    // next midnight.
    t = Make({c.year, c.month, c.day + 1, c.hour, c.minute, c.second}, zone);
    // The month has changed, and the new one may not be in the month mask.
    if (Break(t, zone).day == 1) goto wrap;
  }
  while (!has(hour_, Break(t, zone).hour)) {
    if (!added) {
      added = true;
      Civil c = Break(t, zone);
      t = Make({c.year, c.month, c.day, c.hour, 0, 0}, zone);
    }
    t += 3600;
    // Past midnight the day is a new one and must pass the day rule.
    if (Break(t, zone).hour == 0) goto wrap;
  }
  while (!has(minute_, Break(t, zone).minute)) {
    if (!added) {
      added = true;
      // Cuts t down to the whole minute, also before 1970, where % gives a negative result: -30
      // becomes -60, not 0.
      t -= ((t % 60) + 60) % 60;
    }
    t += 60;
    if (Break(t, zone).minute == 0) goto wrap;
  }
  // Only bit 0 of second_ is set, so any other second runs on to the next minute, which must then
  // pass all the checks. For "0 * * * *" from 10:00:00, t starts at 10:00:01, reaches 10:01:00
  // here, and the next round moves it to 11:00:00.
  while (!has(second_, Break(t, zone).second)) {
    added = true;
    t += 1;
    if (Break(t, zone).second == 0) goto wrap;
  }
  return metav1::Time::Unix(t, 0, zone);
}

}  // namespace unicorv::pkg::util::cron
