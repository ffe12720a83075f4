/*
 * Splits dotted version text, compares semantic versions and turns them back into text.
 * SemVer::Parse peels off the build and pre-release parts before it reads the three numbers, and
 * Compare falls back on ComparePre when those numbers tie. The build part is kept for String but
 * takes no part in the order.
 */
#include "hoard/version/version.h"

#include <charconv>
#include <vector>

#include "base/strings/text.h"

namespace unicorv::hoard::version {
namespace {

// Takes "0" but not "01" or an empty text. All of s must be consumed, so "1a" fails, as does a
// value beyond int64_t. *out may have been written even when the result is false.
bool ParseNum(std::string_view s, int64_t* out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

using base::strings::Split;

// Walks the dotted parts in pairs: alpha.10 against alpha.9 ties on alpha, then 10 > 9 gives 1,
// where comparing text would give -1. If all shared parts tie, the shorter list ranks lower.
int ComparePre(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  auto pa = Split(a, '.'), pb = Split(b, '.');
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    int64_t na, nb;
    bool ia = ParseNum(pa[i], &na), ib = ParseNum(pb[i], &nb);
    if (ia && ib) {
      if (na != nb) return na < nb ? -1 : 1;
    } else if (ia != ib) {
      return ia ? -1 : 1;  // numeric identifiers rank lower
    } else if (int c = pa[i].compare(pb[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

void AppendEscaped(std::string* out, std::string_view s) {
  for (char c : s) {
    if (c == '"' || c == '\\') out->push_back('\\');
    out->push_back(c);
  }
}

}  // namespace

std::string Versions::ToJSON() const {
  std::string out = "{\"hoardserver\":\"";
  AppendEscaped(&out, server);
  out += "\",\"hoardcluster\":\"";
  AppendEscaped(&out, cluster);
  out += "\"}";
  return out;
}

std::string Cluster(std::string_view v) {
  auto parts = Split(v, '.');
  if (parts.size() <= 2) return std::string(v);
  return std::string(parts[0]) + "." + std::string(parts[1]);
}

std::optional<SemVer> SemVer::Parse(std::string_view s) {
  SemVer v;
  // The build part comes off first because it may hold a dash itself: in 1.2.3+a-b the dash starts
  // no pre-release.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    v.build = std::string(s.substr(plus + 1));
    if (v.build.empty()) return std::nullopt;
    s = s.substr(0, plus);
  }
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    s = s.substr(0, dash);
  }
  auto parts = Split(s, '.');
  if (parts.size() != 3 || !ParseNum(parts[0], &v.major) || !ParseNum(parts[1], &v.minor) ||
      !ParseNum(parts[2], &v.patch)) {
    return std::nullopt;
  }
  return v;
}

std::string SemVer::String() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

int SemVer::Compare(const SemVer& o) const {
  if (major != o.major) return major < o.major ? -1 : 1;
  if (minor != o.minor) return minor < o.minor ? -1 : 1;
  if (patch != o.patch) return patch < o.patch ? -1 : 1;
  return ComparePre(pre, o.pre);
}

}  // namespace unicorv::hoard::version
