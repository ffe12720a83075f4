// Path joining, query encoding and path escaping for request URLs, and the
// media-type parser for Content-Type values.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/strings/url.h"

namespace unicorv::client::rest {

using Params = base::strings::QueryValues;

// Non-empty elements joined with "/" and cleaned lexically (repeated slashes,
// "." and ".." resolved, no trailing slash but the root's); "" when every
// element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);
std::string JoinPath(const std::vector<std::string>& elems);
// The lexical clean of one path ("" stays "").
std::string CleanPath(std::string_view p);

// Form encoding and escaping: base's ("a=1&a=0&b=2", keys in byte order).
using base::strings::EncodeQuery;
using base::strings::QueryEscape;
inline std::string EscapePath(std::string_view p) { return base::strings::PathEscape(p); }
// Decodes a query string into p (each key's values replace those in p).
base::Status ParseQueryInto(std::string_view raw, Params* p);

struct MediaType {
  std::string type;  // lower case, "application/json"
  std::map<std::string, std::string> params;  // lower-case names
};
// "type/subtype; name=value; name=\"quoted\"". Fails on a malformed value.
base::Result<MediaType> ParseMediaType(std::string_view v);

}  // namespace unicorv::client::rest
