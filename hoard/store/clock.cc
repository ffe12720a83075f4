/*
 * Turns expiry times into RFC 3339 text and back, with nullopt and the first instant of year 1
 * standing for each other in both directions. Formatting splits a nanosecond count into UTC date
 * and clock fields. Parsing reads fixed positions up to the seconds and moves a cursor over the
 * fraction and zone, then checks the fields and joins them into one count.
 */
#include "hoard/store/clock.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/strings/quote.h"

namespace unicorv::hoard::store {
namespace {

// Signs and blanks fail like any other non-digit, and *out is written only on success.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

const Clock* WallClock() { return &base::clock::RealClock::Get(); }

std::string FormatTime(const std::optional<Time>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps since_midnight non-negative before 1970: one second
  // before the epoch is day -1 at 23:59:59.
  auto day = floor<days>(*t);
  year_month_day ymd{day};
  auto since_midnight = *t - day;
  auto h = duration_cast<hours>(since_midnight);
  auto m = duration_cast<minutes>(since_midnight - h);
  auto s = duration_cast<seconds>(since_midnight - h - m);
  auto ns = (since_midnight - h - m - s).count();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), h.count(), m.count(),
                                s.count());
  if (ns != 0) {
    // Zero padding keeps the place value: 5000000 ns gives "005000000", trimmed to "005". As ns is
    // nonzero, trimming stops at a digit.
    std::string frac = fmt::format("{:09d}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "Z";
  return out;
}

base::Result<std::optional<Time>> ParseTime(std::string_view text) {
  auto bad = [&] {
    return base::InvalidArgument(
        fmt::format("cannot parse {} as an RFC 3339 time", base::strings::QuoteASCII(text)));
  };
  int y, mo, d, h, mi, s;
  // The size test has to precede the direct text[] reads. Its 20 is the 19 characters through the
  // seconds plus at least one of zone.
  if (!Digits(text, 0, 4, &y) || text.size() < 20 || text[4] != '-' || !Digits(text, 5, 2, &mo) ||
      text[7] != '-' || !Digits(text, 8, 2, &d) || text[10] != 'T' || !Digits(text, 11, 2, &h) ||
      text[13] != ':' || !Digits(text, 14, 2, &mi) || text[16] != ':' || !Digits(text, 17, 2, &s)) {
    return bad();
  }
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // ".5" adds 5 * 100000000 ns. Digits past the ninth are consumed but dropped, without
      // rounding.
      if (pos - start < 9) {
        frac_ns += (text[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset_minutes = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!Digits(text, pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, &om)) {
      return bad();
    }
    // "+05:30" gives 330, subtracted below, so 03:00+05:30 is 21:30 UTC of the previous day.
    offset_minutes = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();

  using namespace std::chrono;
  year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad();
  // Seconds since the epoch, computed without nanosecond overflow so that the
  // zero time (year 1) can be recognised.
  int64_t secs = sys_days(ymd).time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + s -
                 offset_minutes * 60LL;
  constexpr int64_t kZeroTimeSecs = -62135596800LL;  // 0001-01-01T00:00:00Z
  // Must come before the range check, which year 1 would fail.
  if (secs == kZeroTimeSecs && frac_ns == 0) return std::optional<Time>();
  // Beyond about 292 years from 1970 nanoseconds do not fit in 64 bits.
  if (secs < -9223372035LL || secs > 9223372035LL) {
    return base::OutOfRange(fmt::format("time {} is out of range", base::strings::QuoteASCII(text)));
  }
  return std::optional<Time>(Time(nanoseconds(secs * 1000000000LL + frac_ns)));
}

}  // namespace unicorv::hoard::store
