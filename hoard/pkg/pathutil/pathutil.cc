/*
 * Roots a URL path, cleans it lexically and restores a trailing slash.
 */
#include "hoard/pkg/pathutil/pathutil.h"

#include "base/strings/url.h"

namespace unicorv::hoard::pkg::pathutil {

std::string CanonicalURLPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string clean = base::strings::CleanPath(rooted);
  // Cleaning drops the final slash of "/foo/"; a bare "/" must not become "//".
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

}  // namespace unicorv::hoard::pkg::pathutil
