// Splitting, joining, trimming and case folding of ASCII-delimited text,
// and whole decimal numbers read from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace unicorv::base::strings {

// The pieces of s between each sep; always at least one (empty text gives
// one empty piece, and n separators give n + 1 pieces).
std::vector<std::string_view> Split(std::string_view s, char sep);

// The pieces joined with sep between them.
template <typename Range>
std::string Join(const Range& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    if (!first) out += sep;
    first = false;
    out += p;
  }
  return out;
}

// ASCII white space: space, \t, \n, \v, \f, \r.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";

// s without the leading and trailing bytes found in `chars`.
std::string_view Trim(std::string_view s, std::string_view chars);
inline std::string_view TrimSpace(std::string_view s) { return Trim(s, kSpace); }

// s with ASCII letters in lower case; other bytes unchanged.
std::string ToLower(std::string_view s);

// Whether a and b are equal with ASCII letters compared without case; reads
// nothing outside either view (unlike Boost 1.74's beast::iequals).
bool EqualFold(std::string_view a, std::string_view b);

// A whole decimal text: an optional sign ("+" as well as "-") and at least
// one digit, nothing before or after them, in range.
std::optional<int64_t> ParseDecimalInt(std::string_view s);

}  // namespace unicorv::base::strings
