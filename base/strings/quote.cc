#include "base/strings/quote.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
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

// Where the first run of sixteen bytes from `i` holding a byte that is not
// plain starts (or the last whole run's end): a value is mostly plain text,
// and a byte at a time cost ten instructions a byte of every answer.
size_t SkipPlainRuns(std::string_view s, size_t i, bool html) {
#if defined(__SSE2__)
  // A signed compare below 0x20 takes the bytes from 0x80 as well.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i hit = _mm_or_si128(_mm_cmplt_epi8(v, space),
                               _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)));
    if (html) {
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)),
                                           _mm_cmpeq_epi8(v, amp)));
    }
    if (_mm_movemask_epi8(hit) != 0) break;
  }
#else
  (void)s;
  (void)html;
#endif
  return i;
}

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
    // Whole plain runs first, then the run that stopped them a byte at a
    // time (text that is mostly escapes or runes pays one run's look).
    i = SkipPlainRuns(s, i, escape_html);
    const size_t stop = std::min(s.size(), i + 16);
    while (i < stop) {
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

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace unicorv::base::strings
