#include "pkg/cloudprovider/duration.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <utility>

namespace unicorv::pkg::cloudprovider {

base::Result<std::chrono::nanoseconds> ParseDurationText(std::string_view text) {
  auto bad = [&] { return base::InvalidArgument(fmt::format("time: invalid duration {:?}", text)); };
  std::string_view s = text;
  double sign = 1;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  static const std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1}, {"us", 1e3}, {"\xc2\xb5s", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  double total = 0;
  while (!s.empty()) {
    size_t n = 0;
    while (n < s.size() && ((s[n] >= '0' && s[n] <= '9') || s[n] == '.')) ++n;
    if (n == 0) return bad();
    double num = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + n, num);
    if (ec != std::errc() || p != s.data() + n) return bad();
    s.remove_prefix(n);
    double unit = 0;
    size_t ulen = 0;
    for (const auto& [u, f] : kUnits) {
      // The longest unit that matches: "ms" before "m".
      if (s.starts_with(u) && u.size() > ulen) {
        unit = f;
        ulen = u.size();
      }
    }
    if (ulen == 0) return bad();
    s.remove_prefix(ulen);
    total += num * unit;
  }
  if (total > 9.2e18) return bad();
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(sign * total)));
}

}  // namespace unicorv::pkg::cloudprovider
