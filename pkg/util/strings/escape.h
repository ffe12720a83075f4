// Directory-name forms of qualified plug-in names: "/" becomes "~", so
// "corvane.internal/empty-dir" is kept in corvane.internal~empty-dir.
#pragma once

#include <string>
#include <string_view>

namespace unicorv::pkg::util::strings {

std::string EscapeQualifiedNameForDisk(std::string_view in);
std::string UnescapeQualifiedNameForDisk(std::string_view in);
inline std::string UnescapePluginName(std::string_view in) { return UnescapeQualifiedNameForDisk(in); }

}  // namespace unicorv::pkg::util::strings
