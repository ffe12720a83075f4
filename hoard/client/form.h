// URL query and form encoding as the v2 API reads it: base's, under the
// client's names.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/strings/url.h"

namespace unicorv::hoard::client {

// Parameter name to values, names sorted.
using Values = base::strings::QueryValues;

using base::strings::QueryEscape;

// "a=1&b=x+y": names in sorted order, each value escaped for a query (space
// as "+").
inline std::string EncodeValues(const Values& v) { return base::strings::EncodeQuery(v); }

// Splits at "&"; names and values unescaped. Parts that do not unescape are
// skipped.
inline Values ParseQuery(std::string_view raw) {
  Values out;
  (void)base::strings::ParseQuery(raw, out);
  return out;
}

}  // namespace unicorv::hoard::client
