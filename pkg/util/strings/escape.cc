/*
 * Swaps "/" and "~" so that a qualified name fits in one directory name; lengths do not change.
 */
#include "pkg/util/strings/escape.h"

#include <algorithm>

namespace unicorv::pkg::util::strings {

std::string EscapeQualifiedNameForDisk(std::string_view in) {
  std::string out(in);
  std::replace(out.begin(), out.end(), '/', '~');
  return out;
}

std::string UnescapeQualifiedNameForDisk(std::string_view in) {
  std::string out(in);
  std::replace(out.begin(), out.end(), '~', '/');
  return out;
}

}  // namespace unicorv::pkg::util::strings
