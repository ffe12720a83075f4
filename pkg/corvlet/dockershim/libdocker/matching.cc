/*
 * Parses Docker image references, digests, timestamps and container names, and decides whether an
 * inspected image is the one a reference means. The two matchers sit on ParseImageReference, which
 * hands any digest to ParseDigest, and then compare algorithm and hex with what the image reports.
 * Parsers return failures as a status, while the matchers log them and answer with a plain bool.
 * Timestamps pass through a count of days since 1970, so parsing ends in UTC and formatting starts
 * from it. Apart from the compiled regex, no state is kept between calls.
 */
#include "pkg/corvlet/dockershim/libdocker/matching.h"

#include <charconv>
#include <regex>

#include "base/log.h"
#include "base/strings/quote.h"

namespace unicorv::pkg::corvlet::dockershim::libdocker {

namespace {

using base::strings::Quote;

// Group 1 is the whole name including any registry host, group 2 the tag and group 3 the digest;
// ParseImageReference reads them by number, so a new group must be non-capturing. Group 1 opens in
// the first literal and closes in the second. The static is compiled once, on first use.
const std::regex& ReferenceRegex() {
  // name components, then an optional tag and an optional digest.
  static const std::regex re(
      R"(^((?:(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])(?:\.(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]))*(?::[0-9]+)?/)?)"
      R"([a-z0-9]+(?:(?:[._]|__|[-]*)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|[-]*)[a-z0-9]+)*)*))"
      R"((?::([\w][\w.-]{0,127}))?)"
      R"((?:@([A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:[0-9a-fA-F]{32,}))?$)");
  return re;
}

bool IsDomain(std::string_view c) {
  return c.find('.') != std::string_view::npos || c.find(':') != std::string_view::npos || c == "localhost";
}

}  // namespace

std::string ImageReference::Domain() const {
  // The first path component counts as a host only if it has a dot or a colon or is localhost. So
  // "localhost/app" gives "localhost" and "reg:5000/app" gives "reg:5000", but "team/app" gives an
  // empty string.
  size_t slash = name.find('/');
  if (slash == std::string::npos) return "";
  std::string first = name.substr(0, slash);
  return IsDomain(first) ? first : "";
}

base::Result<Digest> ParseDigest(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return base::InvalidArgument("invalid checksum digest format");
  Digest d{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
  size_t want = 0;
  if (d.algorithm == "sha256") want = 64;
  else if (d.algorithm == "sha384") want = 96;
  else if (d.algorithm == "sha512") want = 128;
  else return base::InvalidArgument("unsupported digest algorithm");
  // The length must fit the algorithm exactly, at four bits per hex digit: 256 / 4 = 64 for
  // sha256. Uppercase hex is rejected below, so two parsed digests can be compared as plain
  // strings.
  if (d.hex.size() != want) return base::InvalidArgument("invalid checksum digest length");
  for (char c : d.hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return base::InvalidArgument("invalid checksum digest format");
  }
  return d;
}

base::Result<ImageReference> ParseImageReference(std::string_view ref) {
  if (ref.empty()) return base::InvalidArgument("repository name must have at least one component");
  std::cmatch m;
  if (!std::regex_match(ref.begin(), ref.end(), m, ReferenceRegex())) {
    for (char c : ref) {
      if (c >= 'A' && c <= 'Z') return base::InvalidArgument("repository name must be lowercase");
    }
    return base::InvalidArgument("invalid reference format");
  }
  ImageReference r;
  r.name = m[1].str();
  // The limit covers the host part too, since group 1 includes it.
  if (r.name.size() > 255) return base::InvalidArgument("repository name must not be more than 255 characters");
  r.tag = m[2].str();
  if (m[3].matched) {
    // The regex accepts any algorithm name with 32 or more hex digits of either case. ParseDigest
    // narrows that to the three supported algorithms, so a reference can match the regex and still
    // fail here.
    UNICORV_ASSIGN_OR_RETURN(Digest d, ParseDigest(m[3].str()));
    r.digest = std::move(d);
  }
  return r;
}

bool MatchImageTagOrSHA(const EngineImageDetails& image, std::string_view ref) {
  auto parsed = ParseImageReference(ref);
  if (!parsed.ok()) {
    UNICORV_V(4)("couldn't parse image reference {}: {}", Quote(ref), parsed.status().message());
    return false;
  }
  // A bare name carries nothing that tells one version from another, so it matches without being
  // compared with the image.
  if (parsed->tag.empty() && !parsed->digest) return true;
  if (!parsed->tag.empty()) {
    for (const auto& tag : image.RepoTags) {
      if (ref.ends_with(tag) || std::string_view(tag).ends_with(ref)) return true;
    }
  }
  // Reached with a tag as well when no RepoTags entry matched, so for a reference with both parts
  // either one is enough.
  if (parsed->digest) {
    for (const auto& rd : image.RepoDigests) {
      auto d = ParseImageReference(rd);
      if (!d.ok()) {
        UNICORV_V(4)("couldn't parse image RepoDigest reference {}: {}", Quote(rd), d.status().message());
        // One malformed entry must not hide a later one that matches.
        continue;
      }
      if (d->digest && d->digest->algorithm == parsed->digest->algorithm && d->digest->hex == parsed->digest->hex) {
        return true;
      }
    }
    // The digest may name the image itself instead of a repository entry, so the ID is the last
    // candidate.
    auto id = ParseDigest(image.Id);
    if (!id.ok()) {
      UNICORV_V(4)("couldn't parse image ID reference {}: {}", Quote(image.Id), id.status().message());
      return false;
    }
    if (id->algorithm == parsed->digest->algorithm && id->hex == parsed->digest->hex) return true;
  }
  UNICORV_V(4)("Inspected image ({}) does not match {}", Quote(image.Id), ref);
  return false;
}

bool MatchImageIDOnly(const EngineImageDetails& image, std::string_view ref) {
  // Must come before parsing. An ID such as "sha256:" plus 64 hex digits also fits the regex as
  // the name "sha256" with a 64-character tag, which has no digest and would be turned away below.
  if (ref == image.Id) return true;
  auto parsed = ParseImageReference(ref);
  if (!parsed.ok()) {
    UNICORV_V(4)("couldn't parse image reference {}: {}", Quote(ref), parsed.status().message());
    return false;
  }
  if (!parsed->digest) {
    UNICORV_V(4)("the image reference {} was not a digest reference", Quote(ref));
    return false;
  }
  auto id = ParseDigest(image.Id);
  if (!id.ok()) {
    UNICORV_V(4)("couldn't parse image ID reference {}: {}", Quote(image.Id), id.status().message());
    return false;
  }
  if (id->algorithm == parsed->digest->algorithm && id->hex == parsed->digest->hex) return true;
  UNICORV_V(4)("The reference {} does not directly refer to the given image's ID ({})", ref, Quote(image.Id));
  return false;
}

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of the year and needs no special
  // case. 1970-01-01 becomes year 1969, day 306: era 4 and day 135080 within it give 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down; yoe then
  // stays in 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Inverse of DaysFromCivil: moves the origin back to the start of a 400-year era, then undoes
  // the March-based year. Day 0 gives year 1969, day 306, month index 10, which comes out as
  // 1970-01-01.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool Digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

int64_t Timestamp::UnixNano() const {
  // Unsigned arithmetic makes an out-of-range time wrap instead of being undefined signed
  // overflow. Times before 1970 still work: -1 seconds with 500000000 nanos gives -500000000.
  uint64_t ns = static_cast<uint64_t>(unix_seconds) * 1000000000ULL + static_cast<uint64_t>(nanos);
  return static_cast<int64_t>(ns);
}

base::Result<Timestamp> ParseDockerTimestamp(std::string_view s) {
  auto bad = [&] {
    return base::InvalidArgument("parsing time " + Quote(s) + " as \"2006-01-02T15:04:05.999999999Z07:00\": cannot parse");
  };
  int64_t year, mon, day, hh, mm, ss;
  // The size test precedes the fixed-position lookups that follow. Twenty characters is the
  // shortest valid form: 19 for date and time plus a one-letter zone.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mon) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hh) || s[13] != ':' ||
      !Digits(s, 14, 2, mm) || s[16] != ':' || !Digits(s, 17, 2, ss)) {
    return bad();
  }
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 59) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so a longer fraction is truncated, not
      // rejected. For ".25" the scale yields 200000000 + 50000000 nanoseconds.
      if (pos - start < 9) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om)) return bad();
    // The offset is subtracted later to reach UTC: "+02:00" gives 7200, so 10:00 local time is
    // stored as 08:00.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Timestamp t;
  t.unix_seconds = DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 + hh * 3600 +
                   mm * 60 + ss - offset;
  t.nanos = nanos;
  return t;
}

std::string FormatDockerTimestamp(const Timestamp& t) {
  // Rounds down for negative seconds so that rem stays in 0 to 86399. Second -1 gives day -1 and
  // rem 86399, which is 23:59:59 on 1969-12-31.
  int64_t days = t.unix_seconds >= 0 ? t.unix_seconds / 86400 : -((-t.unix_seconds + 86399) / 86400);
  int64_t rem = t.unix_seconds - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  std::string out = buf;
  if (t.nanos != 0) {
    char frac[16];
    // Nine padded digits keep the place value; trailing zeros are then cut, so 500000000 prints as
    // ".5".
    std::snprintf(frac, sizeof(frac), ".%09lld", static_cast<long long>(t.nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

base::Result<ParsedDockerName> ParseDockerName(std::string_view name) {
  std::string_view n = name;
  if (!n.empty() && n[0] == '/') n.remove_prefix(1);
  std::vector<std::string> parts;
  size_t start = 0;
  // Empty fields are kept, so "a__b" gives three parts, and even an empty name gives one, which
  // lets parts[0] be read below.
  for (;;) {
    size_t us = n.find('_', start);
    parts.emplace_back(n.substr(start, us == std::string_view::npos ? std::string_view::npos : us - start));
    if (us == std::string_view::npos) break;
    start = us + 1;
  }
  if (parts[0] != "cvz") {
    return base::InvalidArgument("failed to parse Docker container name " + Quote(n) + " into parts");
  }
  // A sixth field must be present although its content is not read here; fields beyond it are
  // ignored.
  if (parts.size() < 6) {
    std::string list = "[";
    for (size_t i = 0; i < parts.size(); ++i) list += (i ? " " : "") + parts[i];
    list += "]";
    base::LogWarning("found a container with the \"cvz\" prefix, but too few fields ({}): {}", parts.size(), Quote(n));
    return base::InvalidArgument("Docker container name " + Quote(n) + " has less parts than expected " + list);
  }
  ParsedDockerName out;
  std::string_view field = parts[1];
  size_t dot = field.find('.');
  out.name.ContainerName = std::string(field.substr(0, dot));
  if (dot != std::string_view::npos) {
    std::string_view hash = field.substr(dot + 1);
    // Only the text between the first and second dot of the field is the hash.
    hash = hash.substr(0, hash.find('.'));
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(hash.data(), hash.data() + hash.size(), v, 16);
    // from_chars stops at the first character that is not a hex digit, so the end pointer is
    // checked to reject text such as "12xy". A bad hash is logged and does not fail the whole
    // name.
    if (hash.empty() || ec == std::errc::invalid_argument || p != hash.data() + hash.size()) {
      base::LogWarning("invalid container hash {} in container {}", Quote(hash), Quote(n));
      v = 0;
    } else if (ec == std::errc::result_out_of_range || v > 0xffffffffULL) {
      base::LogWarning("invalid container hash {} in container {}", Quote(hash), Quote(n));
      v = ~0ULL;
    }
    out.hash = v;
  }
  out.name.PodFullName = parts[2] + "_" + parts[3];
  out.name.PodUID = parts[4];
  return out;
}

}  // namespace unicorv::pkg::corvlet::dockershim::libdocker
