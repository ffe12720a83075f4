// Semantic versions as the engine's API versions need them: major.minor.patch
// with optional pre-release and build parts; "1.26" is read as "1.26.0".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::pkg::corvlet::devedaruza {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
  auto operator<=>(const SemVer& o) const {
    if (auto c = major <=> o.major; c != 0) return c;
    if (auto c = minor <=> o.minor; c != 0) return c;
    if (auto c = patch <=> o.patch; c != 0) return c;
    // A pre-release sorts before its release.
    if (pre.empty() != o.pre.empty()) return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    return pre <=> o.pre;
  }
  bool operator==(const SemVer& o) const = default;
  std::string String() const;
};

// Strict: three numeric parts.
base::Result<SemVer> ParseSemVer(std::string_view v);

}  // namespace unicorv::pkg::corvlet::devedaruza
