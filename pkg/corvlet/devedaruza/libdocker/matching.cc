/*
 * Parses image references, digests, engine time stamps and underscore-separated container names,
 * and decides whether an inspected image record is the one a reference asks for. Both match
 * functions send the reference through ParseImageReference, which hands any digest part to
 * ParseDigest; the record's id goes through ParseDigest too, so both sides obey the same rules
 * before algorithm and hex are compared. Text that cannot be parsed is an error from the parse
 * functions, while the match functions log it and count it as no match. The only state kept
 * between calls is the compiled pattern.
 */
#include "pkg/corvlet/devedaruza/libdocker/matching.h"

#include <charconv>
#include <regex>

#include "base/log.h"
#include "machinery/apis/meta/v1/time.h"
#include "base/strings/quote.h"

namespace unicorv::pkg::corvlet::devedaruza::libdocker {

namespace {

using base::strings::Quote;

// ParseImageReference reads the capture groups by number: 1 is the name with any host, 2 the tag
// without ':', 3 the digest without '@'. A group added here must be non-capturing or those numbers
// shift. "localhost:5000/app:1" gives "localhost:5000/app" and "1", with group 3 unmatched. The
// static is compiled on the first call and reused after that.
const std::regex& ReferenceRegex() {
  // name components, then an optional tag and an optional digest.
  static const std::regex re(
      R"(^((?:(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])(?:\.(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9]))*(?::[0-9]+)?/)?)"
      R"([a-z0-9]+(?:(?:[._]|__|[-]*)[a-z0-9]+)*(?:/[a-z0-9]+(?:(?:[._]|__|[-]*)[a-z0-9]+)*)*))"
      R"((?::([\w][\w.-]{0,127}))?)"
      R"((?:@([A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:[0-9a-fA-F]{32,}))?$)");
  return re;
}

// Tells a host from an ordinary path component: "localhost" and "reg:5000" are hosts, "team" is
// not.
bool IsDomain(std::string_view c) {
  return c.find('.') != std::string_view::npos || c.find(':') != std::string_view::npos || c == "localhost";
}

}  // namespace

std::string ImageReference::Domain() const {
  size_t slash = name.find('/');
  // Without a slash the whole name is a path, even with a dot in it: "my.app" has no domain,
  // "my.app/web" has "my.app".
  if (slash == std::string::npos) return "";
  std::string first = name.substr(0, slash);
  return IsDomain(first) ? first : "";
}

// Splits at the first colon and accepts just the three algorithms listed below, so a returned
// Digest has a known algorithm and a hex part of exactly the right length.
base::Result<Digest> ParseDigest(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return base::InvalidArgument("invalid checksum digest format");
  Digest d{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
  // Two hex digits for each byte of the hash: sha256 is 32 bytes, hence 64 digits.
  size_t want = 0;
  if (d.algorithm == "sha256") want = 64;
  else if (d.algorithm == "sha384") want = 96;
  else if (d.algorithm == "sha512") want = 128;
  else return base::InvalidArgument("unsupported digest algorithm");
  if (d.hex.size() != want) return base::InvalidArgument("invalid checksum digest length");
  for (char c : d.hex) {
    // Upper-case hex is refused, which leaves one spelling for each digest; the match functions
    // rely on that when they compare hex as plain strings.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return base::InvalidArgument("invalid checksum digest format");
  }
  return d;
}

base::Result<ImageReference> ParseImageReference(std::string_view ref) {
  if (ref.empty()) return base::InvalidArgument("repository name must have at least one component");
  std::cmatch m;
  if (!std::regex_match(ref.begin(), ref.end(), m, ReferenceRegex())) {
    // The reference has already failed; this scan just picks the message. "App" is told about
    // lower case, while "app:V1" matches the pattern and does not get here.
    for (char c : ref) {
      if (c >= 'A' && c <= 'Z') return base::InvalidArgument("repository name must be lowercase");
    }
    return base::InvalidArgument("invalid reference format");
  }
  ImageReference r;
  r.name = m[1].str();
  // The limit covers host and path together; tag and digest are not counted.
  if (r.name.size() > 255) return base::InvalidArgument("repository name must not be more than 255 characters");
  r.tag = m[2].str();
  if (m[3].matched) {
    // The pattern lets through 32 or more hex digits of either case under any algorithm name.
    // ParseDigest is stricter, and its error fails the whole reference, so a digest that is set
    // has passed its checks.
    UNICORV_ASSIGN_OR_RETURN(Digest d, ParseDigest(m[3].str()));
    r.digest = std::move(d);
  }
  return r;
}

// Tries the cheapest evidence first: a bare name is accepted outright, then tags, then repository
// digests, then the image id. A reference with both tag and digest can match through either.
bool MatchImageTagOrSHA(const EngineImageDetails& image, std::string_view ref) {
  auto parsed = ParseImageReference(ref);
  if (!parsed.ok()) {
    UNICORV_V(4)("couldn't parse image reference {}: {}", Quote(ref), parsed.status().message());
    return false;
  }
  if (parsed->tag.empty() && !parsed->digest) return true;
  if (!parsed->tag.empty()) {
    for (const auto& tag : image.RepoTags) {
      // Either side may carry a host or leading path that the other lacks, so "app:1" matches
      // "reg:5000/app:1" and the reverse. The whole reference text is compared, including any
      // digest after the tag.
      if (ref.ends_with(tag) || std::string_view(tag).ends_with(ref)) return true;
    }
  }
  if (parsed->digest) {
    for (const auto& rd : image.RepoDigests) {
      auto d = ParseImageReference(rd);
      if (!d.ok()) {
        UNICORV_V(4)("couldn't parse image RepoDigest reference {}: {}", Quote(rd), d.status().message());
        // One unreadable entry must not hide a later one that matches, so it is logged and
        // skipped.
        continue;
      }
      // Only the digests are compared; the repository names may differ.
      if (d->digest && d->digest->algorithm == parsed->digest->algorithm && d->digest->hex == parsed->digest->hex) {
        return true;
      }
    }
    // Last resort: the id itself, which has to have the "algorithm:hex" form to be comparable.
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
  // Has to come before parsing. An id such as "sha256:" with 64 hex digits parses as the name
  // "sha256" with a tag, not as a digest, and would be turned down below.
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

int64_t Timestamp::UnixNano() const {
  // Done in unsigned arithmetic, where overflow wraps instead of being undefined. Second -1 with
  // 999999999 nanoseconds gives -1; the unset time of year 1 is out of range and wraps to
  // -6795364578871345152.
  uint64_t ns = static_cast<uint64_t>(unix_seconds) * 1000000000ULL + static_cast<uint64_t>(nanos);
  return static_cast<int64_t>(ns);
}

base::Result<Timestamp> ParseDockerTimestamp(std::string_view s) {
  UNICORV_ASSIGN_OR_RETURN(auto t, machinery::apis::meta::v1::Time::ParseRFC3339(s));
  // The offset is not kept: a Timestamp holds just the instant, and FormatDockerTimestamp writes
  // it back in UTC.
  return Timestamp{t.UnixSeconds(), t.Nanos()};
}

// Formats the whole seconds alone, then splices the fraction in before the final "Z". Expects
// nanos from 0 to 999999999.
std::string FormatDockerTimestamp(const Timestamp& t) {
  std::string out =
      machinery::apis::meta::v1::Time::Unix(t.unix_seconds, 0, machinery::apis::meta::v1::Zone::kUTC).FormatRFC3339();
  if (t.nanos == 0) return out;
  char frac[16];
  // Padding to nine digits keeps the place value: 120000000 becomes ".120000000" and is trimmed to
  // ".12", and 5 becomes ".000000005". Since nanos is not zero here, the trimming stops at a
  // nonzero digit.
  std::snprintf(frac, sizeof(frac), ".%09lld", static_cast<long long>(t.nanos));
  std::string f = frac;
  while (f.back() == '0') f.pop_back();
  out.pop_back();  // the "Z"
  return out + f + "Z";
}

// "/cvz_web.1a_pod1_ns_uid_0" gives container "web", hash 26, pod full name "pod1_ns" and pod UID
// "uid". One leading slash is dropped first.
base::Result<ParsedDockerName> ParseDockerName(std::string_view name) {
  std::string_view n = name;
  if (!n.empty() && n[0] == '/') n.remove_prefix(1);
  std::vector<std::string> parts;
  size_t start = 0;
  // Empty fields are kept, so "a__b" gives three parts and positions stay fixed. Even an empty
  // name gives one part, which makes parts[0] valid below.
  for (;;) {
    size_t us = n.find('_', start);
    parts.emplace_back(n.substr(start, us == std::string_view::npos ? std::string_view::npos : us - start));
    if (us == std::string_view::npos) break;
    start = us + 1;
  }
  if (parts[0] != "cvz") {
    return base::InvalidArgument("failed to parse Docker container name " + Quote(n) + " into parts");
  }
  // Fields from the sixth on are not read, but the sixth must be there for the name to be
  // accepted.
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
    // Takes the text between the first dot and the next one, so "web.1a.x" has the hash text "1a".
    hash = hash.substr(0, hash.find('.'));
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(hash.data(), hash.data() + hash.size(), v, 16);
    // from_chars stops at the first character that is not a hex digit, so the end pointer is
    // checked to refuse text like "12g". Malformed text is logged and leaves the hash at 0; the
    // name still parses.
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

}  // namespace unicorv::pkg::corvlet::devedaruza::libdocker
