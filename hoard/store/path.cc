/*
 * Builds clean absolute keys, counts their elements and joins names to them.
 */
#include "hoard/store/path.h"

#include "base/strings/url.h"

#include <vector>

namespace unicorv::hoard::store {

std::string CleanPath(std::string_view p) { return base::strings::CleanPath("/" + std::string(p)); }

size_t KeyDepth(std::string_view clean) {
  size_t n = 0;
  for (size_t i = 0; i < clean.size(); ++i) {
    if (clean[i] == '/' && i + 1 < clean.size()) ++n;
  }
  return n;
}

std::string JoinPath(std::string_view parent, std::string_view name) {
  std::string out(parent);
  // The root already ends in a slash: "/" and "a" give "/a", not "//a".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace unicorv::hoard::store
