/*
 * Turns text into a double-quoted literal in two dialects. Quote gives printable ASCII for
 * messages, while AppendJSONString keeps most UTF-8 and escapes quotes, controls, HTML characters
 * and two line separators; JSONString runs it on a fresh string. Both walk bytes, not characters,
 * and share AppendEscape for the hex forms.
 */
#include "hoard/pkg/types/quote.h"

namespace unicorv::hoard::types {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscape(std::string& out, const char* prefix, unsigned char c) {
  out += prefix;
  // 0x1f gives '1' from its high four bits, then 'f' from its low four.
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so a byte such as 0xe2 is not negative in the range tests or as an index in
  // AppendEscape.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          AppendEscape(out, "\\x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&': AppendEscape(out, "\\u00", c); break;
      default:
        if (c < 0x20) {
          AppendEscape(out, "\\u00", c);
        } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
          out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
          // The separator is three bytes long; together with the loop's ++i this steps past all of
          // them.
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string JSONString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

}  // namespace unicorv::hoard::types
