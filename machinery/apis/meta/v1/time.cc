/*
 * Converts instants and time spans to and from text, JSON, query parameters and protobuf bodies.
 * Writers start from the Unix seconds, add a zone offset where the form is local, and let
 * FormatDate lay out the digits. Readers go through the shared Parse, which checks each field,
 * turns the date into a day count and builds the result with Time::Unix, where nanoseconds are
 * brought into range. The JSON and query readers and UnmarshalProto assign to the object only once
 * decoding has succeeded. Duration has its own formatter and parser and shares only the JSON
 * string helper with the times.
 */
#include "machinery/apis/meta/v1/time.h"

#include <rapidjson/document.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

#include "base/clock/clock.h"
#include "fmt/format.h"
#include "base/strings/quote.h"

namespace unicorv::machinery::apis::meta::v1 {
namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so January and February belong to the year before and a leap day
  // falls at the year's end, where it shifts no other month.
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years, which keeps yoe within
  // 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March counts as month 0 and February as 11. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306
  // and doe 135080; 4 * 146097 + 135080 is 719468, so the result is day 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil CivilFromUnix(int64_t unix) {
  // Days round down, not toward zero, so the seconds left over are never negative. For -1 the day
  // is -1 and secs is 86399, which is 23:59:59 on 1969-12-31.
  int64_t days = unix >= 0 ? unix / 86400 : -((-unix + 86399) / 86400);
  int64_t secs = unix - days * 86400;
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // The corrections take out leap days before dividing by 365, so the last day of a leap year does
  // not spill into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February return to the civil year they were moved out of by the March-based count.
  return {y + (m <= 2), m, d, static_cast<unsigned>(secs / 3600),
          static_cast<unsigned>(secs % 3600 / 60), static_cast<unsigned>(secs % 60)};
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// The month must be 1 to 12, since it indexes the table; Parse checks it before calling.
unsigned DaysIn(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The local zone's offset east of UTC at a Unix instant, and its abbreviation.
int LocalOffset(int64_t unix, std::string* abbrev) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  // The conversion fails when the year does not fit struct tm. Offset 0 and "UTC" then keep the
  // number and the name consistent. Callers that need no name pass null.
  if (localtime_r(&t, &tm) == nullptr) {
    if (abbrev) *abbrev = "UTC";
    return 0;
  }
  if (abbrev) *abbrev = tm.tm_zone ? tm.tm_zone : "";
  return static_cast<int>(tm.tm_gmtoff);
}

// The caller adds any zone offset to unix beforehand; the fields are split as if the sum were UTC.
std::string FormatDate(int64_t unix, char sep) {
  Civil c = CivilFromUnix(unix);
  // put writes a fixed number of digits and would drop the leading ones of a longer year or garble
  // a negative one, so such years go through fmt.
  if (c.year < 0 || c.year > 9999) {
    return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, sep, c.hour,
                       c.minute, c.second);
  }
  // The years of four digits by hand: every object's times are written so.
  std::string out = "0000-00-00T00:00:00";
  // Fills the digits from right to left over the template, whose separators stay in place.
  auto put = [&out](size_t at, int64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i, v /= 10) out[at + i] = static_cast<char>('0' + v % 10);
  };
  put(0, c.year, 4);
  put(5, c.month, 2);
  put(8, c.day, 2);
  out[10] = sep;
  put(11, c.hour, 2);
  put(14, c.minute, 2);
  put(17, c.second, 2);
  return out;
}

base::Status ParseError(std::string_view text, std::string_view why) {
  return base::InvalidArgument(fmt::format("parsing time {}: {}", base::strings::Quote(text), why));
}

// Reads exactly n decimal digits. *out is written only on success, and a range running past the
// end fails before any character is read.
bool Digits(std::string_view s, size_t pos, size_t n, int64_t* out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// frac_digits: -1 any (optional) fraction, 6 exactly six digits.
base::Result<Time> Parse(std::string_view s, int frac_digits) {
  int64_t y, mo, d, h, mi, se;
  // The order matters: the length test comes before the fixed positions are indexed, the highest
  // of which is 18.
  if (!Digits(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d) || s[10] != 'T' || !Digits(s, 11, 2, &h) || s[13] != ':' ||
      !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &se)) {
    return ParseError(s, "not an RFC 3339 date-time");
  }
  if (mo < 1 || mo > 12) return ParseError(s, "month out of range");
  // This has to follow the month check, because DaysIn indexes its table by month.
  if (d < 1 || d > DaysIn(y, static_cast<unsigned>(mo))) return ParseError(s, "day out of range");
  if (h > 23) return ParseError(s, "hour out of range");
  if (mi > 59) return ParseError(s, "minute out of range");
  // A leap second written as 60 is refused.
  if (se > 59) return ParseError(s, "second out of range");
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0) return ParseError(s, "empty fraction of a second");
    if (frac_digits >= 0 && n != static_cast<size_t>(frac_digits)) {
      return ParseError(s, "fraction of a second must have six digits");
    }
    // Pads or cuts the fraction to nine digits. For ".5", n is 1, so 5 is followed by eight zeros,
    // giving 500000000; digits past the ninth are passed over.
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? s[start + i] - '0' : 0);
  } else if (frac_digits >= 0) {
    return ParseError(s, "fraction of a second must have six digits");
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return ParseError(s, "bad zone offset");
    }
    // The offset is east of UTC and is subtracted below: "+02:00" gives 7200, so 12:00 there
    // becomes 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return ParseError(s, "missing zone");
  }
  if (pos != s.size()) return ParseError(s, "extra text after the date-time");
  int64_t unix = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                 h * 3600 + mi * 60 + se - offset;
  // The offset serves only to find the instant. The result is presented in the local zone,
  // whatever offset the text had.
  return Time::Unix(unix, nanos, Zone::kLocal);
}

// The text of a JSON value that must be a string; anything else is "".
base::Result<std::string> JSONText(std::string_view json) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseStopWhenDoneFlag>(json.data(), json.size());
  if (doc.HasParseError()) return base::InvalidArgument("invalid JSON for a time value");
  // The empty text is refused by the parsers of Time, MicroTime and Duration alike, so a number or
  // an object ends as their parse error.
  if (!doc.IsString()) return std::string();
  return std::string(doc.GetString(), doc.GetStringLength());
}

// Writes seven bits at a time, lowest first, with the high bit set on each byte but the last. 300
// becomes 0xac 0x02.
void AppendVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}
// Must count the bytes AppendVarint writes, as ProtoSize relies on it. The result runs from 1 to
// 10.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

Time Time::Unix(int64_t sec, int64_t nsec, Zone zone) {
  if (nsec < 0 || nsec >= 1000000000) {
    int64_t carry = nsec / 1000000000;
    sec += carry;
    nsec -= carry * 1000000000;
    // Division rounds toward zero, so a negative remainder can be left and borrows one second.
    // With sec 10 and nsec -1 the carry is 0, and the result is 9 s and 999999999 ns.
    if (nsec < 0) {
      nsec += 1000000000;
      --sec;
    }
  }
  Time t;
  // Seconds are stored from year 1, so a default object, all zeros, is the zero time. The sum must
  // fit in 64 bits; UnmarshalProto bounds its seconds for this.
  t.sec_ = sec + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.zone_ = zone;
  return t;
}

Time Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                base::clock::RealClock::Get().Now().time_since_epoch())
                .count();
  // Before 1970 the remainder is negative, and Unix borrows a second for it.
  return Time::Unix(ns / 1000000000, ns % 1000000000, Zone::kLocal);
}

MicroTime NowMicro() { return MicroTime(Now()); }

Time Time::Rfc3339Copy() const {
  Time t = *this;
  t.nsec_ = 0;
  return t;
}

namespace {

// "." and the nanoseconds without trailing zeros; nothing for none.
std::string Fraction(int64_t nsec) {
  if (nsec == 0) return "";
  // Padding to nine digits keeps the place value: 5 becomes "000000005" and 120000000 becomes "12"
  // after trimming. The loop ends because a nonzero value has a nonzero digit.
  std::string frac = fmt::format("{:09d}", nsec);
  while (frac.back() == '0') frac.pop_back();
  return "." + frac;
}

}  // namespace

std::string Time::String() const {
  int64_t unix = UnixSeconds();
  std::string abbrev = "UTC";
  int offset = zone_ == Zone::kLocal ? LocalOffset(unix, &abbrev) : 0;
  std::string out = FormatDate(unix + offset, ' ') + Fraction(nsec_);
  // The sign is split off so that division and remainder work on a positive number: -12600 gives
  // "-0330". Seconds of an offset are not shown.
  int a = offset < 0 ? -offset : offset;
  std::string num = fmt::format("{}{:02d}{:02d}", offset < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  // A zone without an abbreviation shows its numeric offset twice.
  if (abbrev.empty()) abbrev = num;
  return out + " " + num + " " + abbrev;
}

std::string Time::FormatRFC3339() const { return FormatDate(UnixSeconds(), 'T') + "Z"; }

std::string Time::FormatRFC3339Nano() const {
  int64_t unix = UnixSeconds();
  int offset = zone_ == Zone::kLocal ? LocalOffset(unix, nullptr) : 0;
  std::string out = FormatDate(unix + offset, 'T') + Fraction(nsec_);
  // A local zone that is at offset zero at this instant is also written as "Z".
  if (offset == 0) return out + "Z";
  int a = offset < 0 ? -offset : offset;
  return out + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
}

base::Result<Time> Time::ParseRFC3339(std::string_view text) { return Parse(text, -1); }

std::string Time::MarshalJSON() const {
  if (IsZero()) return "null";
  // The text holds only digits, signs, colons and the letters T and Z, so it needs no JSON
  // escaping.
  return "\"" + FormatRFC3339() + "\"";
}

base::Status Time::UnmarshalJSON(std::string_view json) {
  if (json == "null") {
    *this = Time();
    return base::OkStatus();
  }
  UNICORV_ASSIGN_OR_RETURN(std::string text, JSONText(json));
  UNICORV_ASSIGN_OR_RETURN(Time t, ParseRFC3339(text));
  *this = t;
  return base::OkStatus();
}

std::string Time::MarshalQueryParameter() const { return IsZero() ? "" : FormatRFC3339(); }

base::Status Time::UnmarshalQueryParameter(std::string_view text) {
  if (text.empty() || text == "null") {
    *this = Time();
    return base::OkStatus();
  }
  // Query text carries no quotes and goes to the parser directly, not through JSONText.
  UNICORV_ASSIGN_OR_RETURN(Time t, ParseRFC3339(text));
  *this = t;
  return base::OkStatus();
}

// Must stay in step with AppendProto: one tag byte and one varint for each of the two fields.
// Negative seconds, as for dates before 1970, take ten bytes.
size_t Time::ProtoSize() const {
  if (IsZero()) return 0;
  return 1 + VarintSize(static_cast<uint64_t>(UnixSeconds())) + 1 +
         VarintSize(static_cast<uint64_t>(static_cast<int64_t>(nsec_)));
}

void Time::AppendProto(std::string* out) const {
  if (IsZero()) return;
  // A tag is the field number shifted left by three plus the wire type, which is 0 for a varint:
  // field 1 gives 0x08 and field 2 gives 0x10.
  out->push_back(0x08);
  AppendVarint(out, static_cast<uint64_t>(UnixSeconds()));
  out->push_back(0x10);
  AppendVarint(out, static_cast<uint64_t>(static_cast<int64_t>(nsec_)));
}

base::Status Time::UnmarshalProto(std::string_view body) {
  if (body.empty()) {
    *this = Time();
    return base::OkStatus();
  }
  int64_t seconds = 0, nanos = 0;
  size_t i = 0;
  // Reads one varint at i and moves i past it. The tag, the values and the skipped fields share
  // this position.
  auto varint = [&](uint64_t* v) -> base::Status {
    *v = 0;
    for (int shift = 0;; shift += 7) {
      // Ten bytes, with shifts 0 to 63, are the most a 64-bit value needs; an eleventh is refused.
      if (shift >= 70) return base::InvalidArgument("proto: integer overflow");
      if (i >= body.size()) return base::InvalidArgument("unexpected EOF");
      uint8_t b = static_cast<uint8_t>(body[i++]);
      *v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return base::OkStatus();
    }
  };
  while (i < body.size()) {
    uint64_t key;
    UNICORV_RETURN_IF_ERROR(varint(&key));
    int64_t field = static_cast<int64_t>(key >> 3);
    int wire = static_cast<int>(key & 7);
    if (wire == 4) return base::InvalidArgument("proto: Timestamp: wiretype end group for non-group");
    if (field <= 0) {
      return base::InvalidArgument(
          fmt::format("proto: Timestamp: illegal tag {} (wire type {})", field, wire));
    }
    if (field == 1 || field == 2) {
      if (wire != 0) {
        return base::InvalidArgument(fmt::format("proto: wrong wireType = {} for field {}", wire,
                                                 field == 1 ? "Seconds" : "Nanos"));
      }
      uint64_t v;
      UNICORV_RETURN_IF_ERROR(varint(&v));
      // A field that appears again overwrites the earlier value, so the last one counts.
      if (field == 1) {
        seconds = static_cast<int64_t>(v);
      } else {
        // Only the low 32 bits are kept, which turns a sign-extended ten-byte -1 back into -1.
        nanos = static_cast<int32_t>(v);
      }
      continue;
    }
    // Other field numbers are skipped by their wire type, so a body with additional fields still
    // reads.
    uint64_t v;
    switch (wire) {
      case 0:
        UNICORV_RETURN_IF_ERROR(varint(&v));
        break;
      case 1:
        if (body.size() - i < 8) return base::InvalidArgument("unexpected EOF");
        i += 8;
        break;
      case 2: {
        UNICORV_RETURN_IF_ERROR(varint(&v));
        if (static_cast<int64_t>(v) < 0) {
          return base::InvalidArgument("proto: negative length found during unmarshaling");
        }
        // Comparing with the bytes left avoids the sum i + v, which could wrap for a huge length.
        // i never exceeds the size, so the subtraction cannot wrap either.
        if (body.size() - i < v) return base::InvalidArgument("unexpected EOF");
        i += v;
        break;
      }
      case 5:
        if (body.size() - i < 4) return base::InvalidArgument("unexpected EOF");
        i += 4;
        break;
      // Reached by wire types 3, 6 and 7; type 4 was refused above.
      default:
        return base::InvalidArgument(fmt::format("proto: illegal wireType {}", wire));
    }
  }
  // Keep the instant inside what the in-memory form and the date texts can
  // hold, the carry of the nanoseconds included.
  if (seconds > kMaxProtoSeconds || seconds < -kMaxProtoSeconds) {
    return base::InvalidArgument("proto: Timestamp seconds out of range");
  }
  *this = Time::Unix(seconds, nanos, Zone::kLocal);
  return base::OkStatus();
}

std::string MicroTime::FormatRFC3339Micro() const {
  // Integer division cuts rather than rounds: 999999999 ns is written as .999999.
  return FormatDate(UnixSeconds(), 'T') + fmt::format(".{:06d}Z", nsec_ / 1000);
}

base::Result<MicroTime> MicroTime::ParseRFC3339Micro(std::string_view text) {
  UNICORV_ASSIGN_OR_RETURN(Time t, Parse(text, 6));
  return MicroTime(t);
}

// This and the three methods below hide those of Time and are not virtual. Called through a Time
// reference, the same object is written to the second.
std::string MicroTime::MarshalJSON() const {
  if (IsZero()) return "null";
  return "\"" + FormatRFC3339Micro() + "\"";
}

base::Status MicroTime::UnmarshalJSON(std::string_view json) {
  if (json == "null") {
    *this = MicroTime();
    return base::OkStatus();
  }
  UNICORV_ASSIGN_OR_RETURN(std::string text, JSONText(json));
  UNICORV_ASSIGN_OR_RETURN(MicroTime t, ParseRFC3339Micro(text));
  *this = t;
  return base::OkStatus();
}

std::string MicroTime::MarshalQueryParameter() const { return IsZero() ? "" : FormatRFC3339Micro(); }

base::Status MicroTime::UnmarshalQueryParameter(std::string_view text) {
  if (text.empty() || text == "null") {
    *this = MicroTime();
    return base::OkStatus();
  }
  UNICORV_ASSIGN_OR_RETURN(MicroTime t, ParseRFC3339Micro(text));
  *this = t;
  return base::OkStatus();
}

namespace {

// value / unit as a decimal with trailing zeros of the fraction trimmed.
std::string Fraction(uint64_t v, uint64_t unit) {
  std::string out = std::to_string(v / unit);
  uint64_t frac = v % unit;
  if (frac != 0) {
    int digits = 0;
    // The unit must be a power of ten, and its zeros give the width of the fraction. For 1500 and
    // 1000 the width is 3, "500" is trimmed to "5", and the text is "1.5".
    for (uint64_t u = unit; u > 1; u /= 10) ++digits;
    std::string f = fmt::format("{:0{}d}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

}  // namespace

std::string Duration::String() const {
  if (nanos == 0) return "0s";
  bool neg = nanos < 0;
  // INT64_MIN has no positive counterpart in 64 signed bits. Adding one before negating and one
  // after, in unsigned, reaches its magnitude without overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(nanos + 1)) + 1 : static_cast<uint64_t>(nanos);
  std::string out;
  if (u < 1000000000ull) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = Fraction(u, 1000) + "\u00b5s";
    } else {
      out = Fraction(u, 1000000) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ull;
    uint64_t frac = u % 1000000000ull;
    uint64_t h = secs / 3600, m = secs % 3600 / 60, s = secs % 60;
    if (h > 0) out += std::to_string(h) + "h";
    // Once hours are written, minutes are too, even when 0: 3600 s reads "1h0m0s".
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += Fraction(s * 1000000000ull + frac, 1000000000ull) + "s";
  }
  return neg ? "-" + out : out;
}

base::Result<Duration> Duration::Parse(std::string_view text) {
  auto fail = [&] {
    return base::InvalidArgument(fmt::format("time: invalid duration {}", base::strings::Quote(text)));
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" are accepted as well.
  if (s == "0") return Duration{0};
  if (s.empty()) return fail();
  // Accumulate in 128 bits so overflow is caught, not wrapped.
  unsigned __int128 total = 0;
  // A negative span may be one nanosecond larger, since INT64_MIN lies one further from zero than
  // INT64_MAX.
  const unsigned __int128 kMax = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  // Each pass takes one number with its unit and adds it to total. Units may come in any order and
  // may repeat.
  while (!s.empty()) {
    if (!(s[0] >= '0' && s[0] <= '9') && s[0] != '.') return fail();
    unsigned __int128 whole = 0;
    size_t i = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      // Checking after each digit keeps whole far below the 128-bit limit, however long the number
      // is.
      if (whole > kMax) return fail();
      ++i;
      any = true;
    }
    unsigned __int128 frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Fraction digits past the eighteenth are read but ignored, which keeps frac * mult below
        // within 128 bits.
        if (scale < static_cast<unsigned __int128>(1e18)) {
          frac = frac * 10 + static_cast<unsigned>(s[i] - '0');
          scale *= 10;
        }
        ++i;
        any = true;
      }
    }
    // Refuses a number without digits, such as the lone point in ".s".
    if (!any) return fail();
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    // The unit runs up to the next digit, point or the end. It is empty for "90", which fails
    // below.
    std::string_view unit = s.substr(i, u - i);
    uint64_t mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") {
      mult = 1000;
    } else if (unit == "ms") {
      mult = 1000000;
    } else if (unit == "s") {
      mult = 1000000000ull;
    } else if (unit == "m") {
      mult = 60ull * 1000000000ull;
    } else if (unit == "h") {
      mult = 3600ull * 1000000000ull;
    } else {
      return fail();
    }
    if (whole > kMax / mult) return fail();
    // For "1.5h" this adds 3600000000000 and 5 * 3600000000000 / 10, giving 5400000000000 ns.
    // Parts below a nanosecond are cut.
    total += whole * mult + frac * mult / scale;
    if (total > kMax) return fail();
    s.remove_prefix(u);
  }
  int64_t v;
  if (!neg) {
    v = static_cast<int64_t>(total);
  } else if (total > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) {
    v = std::numeric_limits<int64_t>::min();
  } else {
    v = -static_cast<int64_t>(total);
  }
  return Duration{v};
}

std::string Duration::MarshalJSON() const { return "\"" + String() + "\""; }

base::Status Duration::UnmarshalJSON(std::string_view json) {
  // There is no null case as for the times: null gives the empty text, which Parse refuses.
  UNICORV_ASSIGN_OR_RETURN(std::string text, JSONText(json));
  UNICORV_ASSIGN_OR_RETURN(Duration d, Parse(text));
  *this = d;
  return base::OkStatus();
}

}  // namespace unicorv::machinery::apis::meta::v1
