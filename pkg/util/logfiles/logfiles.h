// A host directory of log files served over HTTP: files streamed as they
// are read, directories as listings, and nothing outside the directory.
//
// A directory asked for without its final "/" (or a file with one) is sent
// to the other form (301), as its listing's relative links need.
//
// A file's type comes from its name, else from its first bytes (text or
// binary); pages, scripts and vector images are sent as text. Answers carry
// Last-Modified, If-Modified-Since (304) and If-Unmodified-Since (412) are
// honoured, and a file's byte ranges are served (206, several as
// multipart/byteranges; 416 when none overlaps), If-Range by date.
//
// A path with a ".." element is refused (400 "invalid URL path"). Links are
// followed while they end inside the directory; the path they resolve to is
// then opened beneath the directory with no link allowed on the way, so a
// link swapped in after the check cannot lead out either. Anything outside,
// or absent, is 404.
#pragma once

#include <string>
#include <string_view>

#include "base/http/http.h"

namespace unicorv::pkg::util::logfiles {

// Answers the request for `rel`, a path below `root` as the request named it.
void ServeBeneath(const std::string& root, std::string_view rel, base::http::ServerRequest& r,
                  base::http::ResponseWriter& w);

}  // namespace unicorv::pkg::util::logfiles
