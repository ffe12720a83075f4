// URL query and form encoding as the v2 API reads it.
//
// Thread safety: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace unicorv::hoard::client {

// Parameter name to values, names sorted.
using Values = std::map<std::string, std::vector<std::string>>;

// "a=1&b=x+y": names in sorted order, each value escaped for a query (space
// as "+").
std::string EncodeValues(const Values& v);
// Splits at "&"; names and values unescaped. Parts that do not unescape are
// skipped.
Values ParseQuery(std::string_view raw);
std::string QueryEscape(std::string_view s);

}  // namespace unicorv::hoard::client
