// Percent-encoding for URLs and form bodies: query and path escaping, and
// the "a=1&b=2" form that query strings and form bodies share.
//
// Thread safety: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace unicorv::base::strings {

// Parameter name to values, names in byte order, values in arrival order.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Escapes for a query component: unreserved bytes (letters, digits, "-_.~")
// stay, space becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view s);
// QueryEscape(s) appended to `out`.
void AppendQueryEscaped(std::string& out, std::string_view s);
// The reverse: "+" is a space, "%XX" a byte. Fails with `invalid URL escape
// "%zz"` on a malformed escape.
Result<std::string> QueryUnescape(std::string_view s);
// A URL's user information as its user name and password themselves:
// "%XX" a byte, a "%" that starts no escape kept as written, "+" a plus.
std::string UserinfoUnescape(std::string_view s);
// Escapes what may not stand raw in a URL path, keeping "/" and the
// sub-delimiters ("!$&'()*+,;=:@").
std::string PathEscape(std::string_view p);
// Escapes one path segment: every byte but the unreserved ones ("/", "?",
// "#", "%" and "+" among them) becomes "%XX", and a segment of "." or ".."
// has its dots escaped too, so the segment names only itself.
std::string PathSegmentEscape(std::string_view s);
// The reverse of the path escapers: "%XX" a byte, "+" a plus. Fails with
// `invalid URL escape "%zz"` on a malformed escape.
Result<std::string> PathUnescape(std::string_view s);

// The lexical clean of a slash-separated path (URL paths, key trees): one
// slash between elements, "." dropped, ".." dropping the element before it
// (never above the root of a rooted path), no trailing slash; "" is ".".
std::string CleanPath(std::string_view p);

// The non-empty parts joined with "/" and cleaned; "" when both are empty.
std::string JoinPath(std::string_view a, std::string_view b);

// "a=1&a=0&b=2": names in byte order, each value escaped.
std::string EncodeQuery(const QueryValues& v);
// Splits at "&" into `out` (values appended). A part whose name or value does
// not unescape is skipped; the first such error is returned, OK when none.
Status ParseQuery(std::string_view raw, QueryValues& out);

}  // namespace unicorv::base::strings
