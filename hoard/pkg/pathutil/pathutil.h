// Lexical path helpers for URL paths of the store's HTTP API.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace unicorv::hoard::pkg::pathutil {

// The lexical clean form of `p`: repeated "/" collapsed, "." elements
// dropped, ".." removing the element before it (never above the root of a
// rooted path), no trailing "/". "" gives ".".
std::string Clean(std::string_view p);

// The non-empty parts joined with "/" and cleaned; "" when every part is
// empty.
std::string Join(std::string_view a, std::string_view b);

// A path that begins with "/" and is clean, except that a trailing "/" of the
// input is kept: "" gives "/", "foo" "/foo", "/foo//bar/" "/foo/bar/", "//"
// "/".
std::string CanonicalURLPath(std::string_view p);

}  // namespace unicorv::hoard::pkg::pathutil
