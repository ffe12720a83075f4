/*
 * Converts between a sorted map of names to value lists and the text of a URL query or form body.
 * Encoding escapes each name and value byte by byte; parsing splits the text first and unescapes
 * the pieces afterwards, so an escaped "&" or "=" stays part of its value.
 */
#include "hoard/client/form.h"

#include <optional>

namespace unicorv::hoard::client {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // An escape needs two digits after the percent sign: "%2F" gives 2 * 16 + 15 = 47, a slash,
      // while a trailing "%2" fails the whole string.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken unsigned so that the table index stays within 0 to 15: 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string EncodeValues(const Values& v) {
  std::string out;
  for (const auto& [name, values] : v) {
    // A name with an empty value list adds nothing to the output.
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(name);
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

Values ParseQuery(std::string_view raw) {
  Values out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    // The first "=" splits: "a=b=c" gives a the value "b=c", and "a" alone gets an empty value.
    size_t eq = part.find('=');
    auto name = QueryUnescape(part.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!name || !value) continue;
    out[*name].push_back(std::move(*value));
  }
  return out;
}

}  // namespace unicorv::hoard::client
