// Path joining, query encoding and path escaping for request URLs, and the
// media-type parser for Content-Type values.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace unicorv::client::rest {

using Params = std::map<std::string, std::vector<std::string>>;

// Non-empty elements joined with "/" and cleaned lexically (repeated slashes,
// "." and ".." resolved, no trailing slash but the root's); "" when every
// element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);
std::string JoinPath(const std::vector<std::string>& elems);
// The lexical clean of one path ("" stays "").
std::string CleanPath(std::string_view p);

// Form encoding: keys in byte order, values in order, "a=1&a=0&b=2".
std::string EncodeQuery(const Params& p);
std::string QueryEscape(std::string_view s);
// Escapes what may not appear raw in a path (RFC 3986), keeping "/".
std::string EscapePath(std::string_view p);
// Decodes a query string into p (each key's values replace those in p).
base::Status ParseQueryInto(std::string_view raw, Params* p);

struct MediaType {
  std::string type;  // lower case, "application/json"
  std::map<std::string, std::string> params;  // lower-case names
};
// "type/subtype; name=value; name=\"quoted\"". Fails on a malformed value.
base::Result<MediaType> ParseMediaType(std::string_view v);

}  // namespace unicorv::client::rest
