// Quoting of texts for messages and for the JSON the store writes by hand.
#pragma once

#include <string>
#include <string_view>

namespace unicorv::hoard::types {

// `s` in double quotes for a message: quotes and backslashes escaped, \n \r
// \t by name, every other byte outside printable ASCII as \xNN, so any input
// is safe to put in a log line.
std::string Quote(std::string_view s);

// Appends `s` as a JSON string the way every JSON answer of the store writes
// texts: quotes, backslashes and control bytes escaped, and "<", ">", "&",
// U+2028 and U+2029 as \u escapes, so a stored value reads the same wherever
// the JSON is embedded. Other bytes pass through unchanged.
void AppendJSONString(std::string& out, std::string_view s);
std::string JSONString(std::string_view s);

}  // namespace unicorv::hoard::types
