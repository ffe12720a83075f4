// Quoting of texts for messages and for the JSON the store writes by hand.
#pragma once

#include <string>
#include <string_view>

#include "base/strings/quote.h"

namespace unicorv::hoard::types {

// `s` in double quotes for a message, in printable ASCII, so any input is
// safe to put in a log line.
inline std::string Quote(std::string_view s) { return base::strings::QuoteASCII(s); }

// `s` as a JSON string the way every JSON answer of the store writes texts,
// so a stored value reads the same wherever the JSON is embedded.
using base::strings::AppendJSONString;
using base::strings::JSONString;

}  // namespace unicorv::hoard::types
