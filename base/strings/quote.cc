#include "base/strings/quote.h"

#include <cstdint>

#include "base/strings/utf8.h"

namespace unicorv::base::strings {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, std::string_view prefix, uint32_t v, int digits) {
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// The named escape of an ASCII byte, or 0.
char NamedEscape(unsigned char c, bool all) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    case '\a': return all ? 'a' : 0;
    case '\b': return all ? 'b' : 0;
    case '\f': return all ? 'f' : 0;
    case '\v': return all ? 'v' : 0;
    default: return 0;
  }
}

// Bytes a JSON string may hold as they are: printable ASCII other than '"'
// and '\\' (and the html characters when they are escaped). Bytes from 0x80
// need a look at their sequence.
struct PlainTable {
  bool plain[256];
  constexpr explicit PlainTable(bool html) : plain() {
    for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
    if (html) plain['<'] = plain['>'] = plain['&'] = false;
  }
};
constexpr PlainTable kHtml(true);
constexpr PlainTable kNoHtml(false);

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  uint32_t cp;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = DecodeRune(s, i, &cp);
    if (n == 0) {
      AppendHex(out, "\\x", c, 2);
      ++i;
      continue;
    }
    if (char e = cp < 0x80 ? NamedEscape(c, true) : 0) {
      out += '\\';
      out += e;
    } else if (IsPrintable(cp)) {
      out.append(s.substr(i, n));
    } else if (cp < 0x80) {
      AppendHex(out, "\\x", cp, 2);
    } else if (cp <= 0xFFFF) {
      AppendHex(out, "\\u", cp, 4);
    } else {
      AppendHex(out, "\\U", cp, 8);
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string QuoteASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (unsigned char c : s) {
    if (char e = NamedEscape(c, false)) {
      out += '\\';
      out += e;
    } else if (c < 0x20 || c >= 0x7f) {
      AppendHex(out, "\\x", c, 2);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  const PlainTable& t = escape_html ? kHtml : kNoHtml;
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (t.plain[c]) {
      ++i;
      continue;
    }
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0x80) {
      n = DecodeRune(s, i, &cp);
      if (n != 0 && cp != 0x2028 && cp != 0x2029) {
        i += n;
        continue;
      }
    }
    out.append(s.substr(run, i - run));
    if (n == 0) {
      out += "\\ufffd";
      n = 1;
    } else if (char e = c < 0x80 ? NamedEscape(c, false) : 0) {
      out += '\\';
      out += e;
    } else {
      AppendHex(out, "\\u", cp, 4);
    }
    i += n;
    run = i;
  }
  out.append(s.substr(run));
  out += '"';
}

std::string JSONString(std::string_view s, bool escape_html) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(out, s, escape_html);
  return out;
}

}  // namespace unicorv::base::strings
