#include "client/plugin/pkg/client/auth/gcp/expiry.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/strings/quote.h"

namespace unicorv::client::plugin::pkg::client::auth::gcp {
namespace {

using namespace std::chrono;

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

base::Status Bad(std::string_view text) {
  return base::InvalidArgument("cannot parse " + base::strings::Quote(text) + " as an RFC 3339 time");
}

}  // namespace

base::Result<Expiry> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d) || s[10] != 'T' || !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) ||
      s[16] != ':' || !Digits(s, 17, 2, &sec)) {
    return Bad(s);
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return Bad(s);
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? s[start + i] - '0' : 0);
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om) ||
        oh > 23 || om > 59) {
      return Bad(s);
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Bad(s);
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (pos != s.size() || !ymd.ok() || h > 23 || mi > 59 || sec > 59) return Bad(s);
  auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(nanos);
  return Expiry{time_point_cast<base::clock::Time::duration>(local - seconds(offset)), offset};
}

std::string FormatRFC3339(const Expiry& e) {
  auto local = time_point_cast<nanoseconds>(e.at) + seconds(e.offset_seconds);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> tod{local - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (int64_t ns = tod.subseconds().count(); ns != 0) {
    std::string frac = fmt::format("{:09}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (e.offset_seconds == 0) return out + "Z";
  int off = std::abs(e.offset_seconds) / 60;
  return out + fmt::format("{}{:02}:{:02}", e.offset_seconds < 0 ? '-' : '+', off / 60, off % 60);
}

base::Result<Expiry> ParseLayout(std::string_view layout, std::string_view text) {
  std::tm tm{};
  std::string l(layout), t(text);
  const char* end = ::strptime(t.c_str(), l.c_str(), &tm);
  if (!end || *end != '\0') {
    return base::InvalidArgument("cannot parse " + base::strings::Quote(text) + " with the layout " + base::strings::Quote(layout));
  }
  long offset = tm.tm_gmtoff;
  time_t utc = ::timegm(&tm) - offset;
  return Expiry{base::clock::Time(seconds(utc)), static_cast<int>(offset)};
}

}  // namespace unicorv::client::plugin::pkg::client::auth::gcp
