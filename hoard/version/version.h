// The store's version constants, the version pair members exchange, and a
// small semantic-version value (major.minor.patch[-pre][+build]).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace unicorv::hoard::version {

inline constexpr std::string_view kServerVersion = "3.1.5";
inline constexpr std::string_view kMinimumClusterVersion = "3.0.0";

struct Versions {
  std::string server;   // JSON "hoardserver"
  std::string cluster;  // JSON "hoardcluster"; "not_decided" while unknown
  std::string ToJSON() const;
};

// major.minor of a dotted version text; texts with at most two parts are
// returned unchanged.
std::string Cluster(std::string_view v);

struct SemVer {
  int64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;

  // Parses "1.2.3", "1.2.3-alpha.0", "1.2.3+meta"; none for anything else.
  static std::optional<SemVer> Parse(std::string_view s);
  std::string String() const;
  // Order: major, minor, patch, then pre-release (none ranks above any).
  int Compare(const SemVer& o) const;
  bool operator<(const SemVer& o) const { return Compare(o) < 0; }
  bool operator==(const SemVer& o) const { return Compare(o) == 0; }
};

}  // namespace unicorv::hoard::version
