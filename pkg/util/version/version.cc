/*
 * Parses version text in a generic or a strict semantic mode, writes it back and orders versions.
 * Parse cuts the text into numbers and a remainder; the generic mode keeps just the numbers, while
 * the semantic mode also splits the remainder into pre-release and build metadata. The mode is
 * stored with the version, because Cmp looks at pre-releases only when both sides are semantic,
 * and Compare parses its argument in the mode of the object it is called on.
 */
#include "pkg/util/version/version.h"

#include <fmt/format.h>

#include <charconv>

#include "base/log.h"
#include "machinery/util/validation/field/field.h"
#include "base/strings/text.h"

namespace unicorv::pkg::util::version {
namespace {

using machinery::util::validation::field::Quote;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

using base::strings::Split;

// The whole text must be digits that fit 64 bits: from_chars stops at the first other character,
// so "1a" fails the end check, and "-1" fails at once.
bool ParseUint(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Reads dot-separated identifiers of [0-9A-Za-z-] from the front of `s`;
// returns how many bytes they take, or npos when a dot leaves an empty one.
size_t ReadIdentifiers(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && (IsIdentChar(s[n]) || s[n] == '.')) ++n;
  if (n == 0) return std::string_view::npos;
  // A dot at either end, or two in a row, gives an empty piece: "rc..1" is refused.
  for (std::string_view id : Split(s.substr(0, n), '.'))
    if (id.empty()) return std::string_view::npos;
  return n;
}

// Splits what follows the numbers into pre-release and build metadata;
// false when it is not "-ids", "+ids", both in that order, then blanks.
bool ParseExtra(std::string_view rest, std::string* pre, std::string* build) {
  // For "-rc.1+b5" this takes "rc.1", as "+" is no identifier character, and leaves "+b5" for the
  // next step.
  if (!rest.empty() && rest[0] == '-') {
    size_t n = ReadIdentifiers(rest.substr(1));
    if (n == std::string_view::npos) return false;
    *pre = std::string(rest.substr(1, n));
    rest.remove_prefix(1 + n);
  }
  if (!rest.empty() && rest[0] == '+') {
    size_t n = ReadIdentifiers(rest.substr(1));
    if (n == std::string_view::npos) return false;
    *build = std::string(rest.substr(1, n));
    rest.remove_prefix(1 + n);
  }
  for (char c : rest)
    if (!IsSpace(c)) return false;
  return true;
}

}  // namespace

base::Result<Version> Version::Parse(std::string_view text, bool semver) {
  std::string_view s = text;
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  // The numbers: digits, then ".digits" as long as they go on.
  size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  if (n == 0) return base::InvalidArgument(fmt::format("could not parse {} as version", Quote(text)));
  // A dot counts only with a digit after it: "1.2.x" gives the numbers "1.2" and the rest ".x".
  while (n + 1 < s.size() && s[n] == '.' && IsDigit(s[n + 1])) {
    ++n;
    while (n < s.size() && IsDigit(s[n])) ++n;
  }
  std::string_view numbers = s.substr(0, n), rest = s.substr(n);
  // What follows the numbers is read within one line: a line break there
  // leaves the text unparsed, in either mode.
  if (rest.find('\n') != std::string_view::npos) {
    return base::InvalidArgument(fmt::format("could not parse {} as version", Quote(text)));
  }

  std::vector<std::string_view> parts = Split(numbers, '.');
  if ((semver && parts.size() != 3) || (!semver && parts.size() < 2)) {
    return base::InvalidArgument(fmt::format("illegal version string {}", Quote(text)));
  }
  Version v;
  v.semver_ = semver;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    // Generic versions refuse a leading zero only in the first number: "1.08" passes and "01.8"
    // does not. A single "0" passes in both modes.
    if ((i == 0 || semver) && p.size() > 1 && p[0] == '0') {
      return base::InvalidArgument(
          fmt::format("illegal zero-prefixed version component {} in {}", Quote(p), Quote(text)));
    }
    uint64_t x;
    // p is non-empty and holds digits only, so the one way to fail is a number too large for 64
    // bits.
    if (!ParseUint(p, &x)) {
      return base::InvalidArgument(fmt::format("illegal non-numeric version component {} in {}: parsing {}: {}",
                                               Quote(p), Quote(text), Quote(p), "value out of range"));
    }
    v.components_.push_back(x);
  }
  // The generic mode drops the rest, so "1.2-foo" is written back as "1.2".
  if (!semver || rest.empty()) return v;

  if (!ParseExtra(rest, &v.pre_release_, &v.build_metadata_)) {
    return base::InvalidArgument(
        fmt::format("could not parse pre-release/metadata ({}) in version {}", rest, Quote(text)));
  }
  if (!v.pre_release_.empty()) {
    for (std::string_view id : Split(v.pre_release_, '.')) {
      uint64_t x;
      // "01" is refused, while "0" and "0a" pass; build metadata is not checked this way.
      if (ParseUint(id, &x) && id.size() > 1 && id[0] == '0') {
        return base::InvalidArgument(
            fmt::format("illegal zero-prefixed version component {} in {}", Quote(id), Quote(text)));
      }
    }
  }
  return v;
}

base::Result<Version> Version::ParseGeneric(std::string_view text) { return Parse(text, false); }
base::Result<Version> Version::ParseSemantic(std::string_view text) { return Parse(text, true); }

Version Version::MustParseGeneric(std::string_view text) {
  auto v = ParseGeneric(text);
  // The dereference below relies on LogFatal not returning.
  if (!v.ok()) base::LogFatal("{}", v.status().message());
  return *std::move(v);
}

Version Version::MustParseSemantic(std::string_view text) {
  auto v = ParseSemantic(text);
  if (!v.ok()) base::LogFatal("{}", v.status().message());
  return *std::move(v);
}

std::string Version::String() const {
  std::string out;
  for (size_t i = 0; i < components_.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(components_[i]);
  }
  if (!pre_release_.empty()) out += "-" + pre_release_;
  if (!build_metadata_.empty()) out += "+" + build_metadata_;
  return out;
}

int Version::Cmp(const Version& other) const {
  size_t n = std::max(components_.size(), other.components_.size());
  for (size_t i = 0; i < n; ++i) {
    // Missing numbers count as 0, so 1.2 equals 1.2.0.
    uint64_t a = i < components_.size() ? components_[i] : 0;
    uint64_t b = i < other.components_.size() ? other.components_[i] : 0;
    if (a != b) return a > b ? 1 : -1;
  }
  if (!semver_ || !other.semver_) return 0;
  if (pre_release_ == other.pre_release_) return 0;
  // With equal numbers a pre-release comes before its release: 1.0.0-rc.1 is lower than 1.0.0.
  if (pre_release_.empty()) return 1;
  if (other.pre_release_.empty()) return -1;
  std::vector<std::string_view> a = Split(pre_release_, '.'), b = Split(other.pre_release_, '.');
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    uint64_t x, y;
    // Two numbers compare by value, so rc.9 is below rc.10; as text it would be above. If either
    // is not a number, both compare as text.
    if (ParseUint(a[i], &x) && ParseUint(b[i], &y)) {
      if (x != y) return x > y ? 1 : -1;
    } else if (a[i] != b[i]) {
      return a[i] > b[i] ? 1 : -1;
    }
  }
  // When all shared identifiers are equal, the longer list is higher: alpha is below alpha.1.
  if (a.size() == b.size()) return 0;
  return a.size() > b.size() ? 1 : -1;
}

base::Result<int> Version::Compare(std::string_view other) const {
  // On a semantic version, the argument "1.2" gives an error and not a comparison.
  UNICORV_ASSIGN_OR_RETURN(Version o, Parse(other, semver_));
  return Cmp(o);
}

}  // namespace unicorv::pkg::util::version
