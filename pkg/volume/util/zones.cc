/*
 * Places a new volume in one zone of a set by hashing the claim's name, and parses and checks zone
 * parameters. The sorted zones, the hash and the claim's trailing number fix the choice together,
 * so a named claim gets the same zone again while the set is unchanged.
 */
#include "pkg/volume/util/zones.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <random>
#include <vector>

#include "base/log.h"
#include "base/strings/quote.h"

namespace unicorv::pkg::volume::util {

namespace {

std::string Trim(const std::string& s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Multiplies before the xor, modulo 2^32; swapping the two would move claim names to other zones.
// The unsigned char keeps bytes from 0x80 up from being sign-extended.
uint32_t Fnv1(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h * 16777619u) ^ c;
  return h;
}

}  // namespace

base::Result<std::string> ChooseZoneForVolume(const std::set<std::string>& zones, const std::string& pvc_name) {
  if (zones.empty()) return base::FailedPrecondition("no zone to create the volume in");
  uint32_t hash = 0, index = 0;
  if (pvc_name.empty()) {
    base::LogWarning("No name defined during volume create; choosing random zone");
    hash = std::random_device{}();
  } else {
    std::string hashed = pvc_name;
    if (size_t dash = pvc_name.rfind('-'); dash != std::string::npos) {
      const char* b = pvc_name.data() + dash + 1;
      const char* e = pvc_name.data() + pvc_name.size();
      uint32_t n = 0;
      auto [end, ec] = std::from_chars(b, e, n);
      // The whole tail must be digits that fit 32 bits; "web-", "web-1a" and "web-4294967296" are
      // hashed whole with index 0.
      if (b != e && *b != '+' && *b != '-' && ec == std::errc() && end == e) {
        index = n;
        hashed = pvc_name.substr(0, dash);
        // "data-web-1" and "logs-web-1" both hash "web" with index 1, so they share a zone.
        if (size_t inner = hashed.rfind('-'); inner != std::string::npos) hashed = hashed.substr(inner + 1);
        UNICORV_V(2)("Detected StatefulSet-style volume name {}; index={}", base::strings::Quote(pvc_name), index);
      }
    }
    hash = Fnv1(hashed);
  }
  std::vector<std::string> sorted(zones.begin(), zones.end());
  // With hash 10 and three zones, indexes 0, 1 and 2 give positions 1, 2 and 0.
  const std::string& zone = sorted[static_cast<uint32_t>(hash + index) % sorted.size()];
  std::vector<std::string> quoted;
  for (const auto& z : sorted) quoted.push_back(base::strings::Quote(z));
  UNICORV_V(2)("Creating volume for PVC {}; chose zone={} from zones=[{}]", base::strings::Quote(pvc_name), base::strings::Quote(zone), fmt::join(quoted, " "));
  return zone;
}

base::Result<std::set<std::string>> ZonesToSet(const std::string& zones) {
  std::set<std::string> out;
  for (size_t from = 0;;) {
    size_t comma = zones.find(',', from);
    // After a trailing comma this yields an empty entry, so "a," is refused just like "a,,b".
    std::string z = Trim(zones.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (z.empty()) {
      return base::InvalidArgument(
          fmt::format("comma separated list of zones ({}) must not contain an empty zone", base::strings::Quote(zones)));
    }
    out.insert(std::move(z));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

base::Status ValidateZone(const std::string& zone) {
  // Checks for blankness only, not whether such a zone exists.
  if (Trim(zone).empty()) {
    return base::InvalidArgument(fmt::format(
        "the provided {} zone is not valid, it's an empty string or contains only spaces and tab characters", base::strings::Quote(zone)));
  }
  return base::OkStatus();
}

}  // namespace unicorv::pkg::volume::util
