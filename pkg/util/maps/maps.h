// Copies of text-to-text maps.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace unicorv::pkg::util::maps {

using StringMap = std::map<std::string, std::string>;

// Absent stays absent; otherwise a new map with the same entries.
inline std::optional<StringMap> CopySS(const std::optional<StringMap>& m) { return m; }

}  // namespace unicorv::pkg::util::maps
