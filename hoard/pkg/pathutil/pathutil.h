// Lexical path helpers for URL paths of the store's HTTP API.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace unicorv::hoard::pkg::pathutil {

// (Cleaning and joining: base::strings::CleanPath and JoinPath.)

// A path that begins with "/" and is clean, except that a trailing "/" of the
// input is kept: "" gives "/", "foo" "/foo", "/foo//bar/" "/foo/bar/", "//"
// "/".
std::string CanonicalURLPath(std::string_view p);

}  // namespace unicorv::hoard::pkg::pathutil
