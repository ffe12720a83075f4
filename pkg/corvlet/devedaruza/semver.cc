/*
 * Parses and prints semantic versions, keeping the pre-release and dropping the build part:
 * "1.26.0-rc1+b2" prints as "1.26.0-rc1".
 */
#include "pkg/corvlet/devedaruza/semver.h"

#include <charconv>

#include "base/strings/quote.h"

namespace unicorv::pkg::corvlet::devedaruza {

std::string SemVer::String() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + (pre.empty() ? "" : "-" + pre);
}

base::Result<SemVer> ParseSemVer(std::string_view v) {
  auto bad = [&] { return base::InvalidArgument("invalid semantic version " + base::strings::Quote(v)); };
  std::string_view core = v.substr(0, v.find_first_of("-+"));
  SemVer s;
  // A dash counts only where the numbers end. In "1.2.3+a-b" they end at the plus, so the dash
  // belongs to the build part.
  if (size_t dash = v.find('-'); dash != std::string_view::npos && dash == core.size()) {
    std::string_view rest = v.substr(dash + 1);
    s.pre = std::string(rest.substr(0, rest.find('+')));
    if (s.pre.empty()) return bad();
  }
  uint64_t* parts[3] = {&s.major, &s.minor, &s.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = core.find('.');
    std::string_view p = core.substr(0, dot);
    // "0" passes, but an empty part or a leading zero, as in "01", does not. A number past 64 bits
    // fails in from_chars.
    if (p.empty() || (p.size() > 1 && p[0] == '0')) return bad();
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), *parts[i]);
    if (ec != std::errc() || end != p.data() + p.size()) return bad();
    if (i < 2) {
      if (dot == std::string_view::npos) return bad();
      core.remove_prefix(dot + 1);
    } else if (dot != std::string_view::npos) {
      return bad();
    }
  }
  return s;
}

}  // namespace unicorv::pkg::corvlet::devedaruza
