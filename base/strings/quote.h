// Quoting of texts for messages, logs and the JSON written by hand. Any
// input, including bytes that are not UTF-8, gives valid, printable output.
#pragma once

#include <string>
#include <string_view>

namespace unicorv::base::strings {

// `s` in double quotes the way error messages show a value: quotes and
// backslashes escaped, \a \b \f \n \r \t \v by name, other control bytes and
// bytes that are not UTF-8 as \xNN, code points that do not print as \uNNNN
// or \UNNNNNNNN; printable UTF-8 passes unchanged.
std::string Quote(std::string_view s);

// `s` in double quotes using printable ASCII only: quotes and backslashes
// escaped, \n \r \t by name, every other byte outside printable ASCII (UTF-8
// included) as \xNN. For log lines and peer messages that must stay ASCII.
std::string QuoteASCII(std::string_view s);

// Appends `s` as a JSON string: quotes, backslashes and control bytes
// escaped, U+2028 and U+2029 as \u escapes (they end a line in scripts), a
// byte that is not UTF-8 as \ufffd; with escape_html also "<", ">" and "&",
// so the text is safe inside HTML.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html = true);
std::string JSONString(std::string_view s, bool escape_html = true);

// `s` as HTML text or an attribute value: & < > " ' as entities.
std::string HTMLEscape(std::string_view s);

}  // namespace unicorv::base::strings
