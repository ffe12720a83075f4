/*
 * Encodes code points as UTF-8, checks and repairs text, and tells printable and blank code points
 * from the rest. The functions that walk a text step by the length DecodeRune returns; on 0
 * ValidUTF8 stops, while ToValidUTF8 and TrimUnicodeSpace move on by one byte, so the loops end.
 * Trimming returns a view into its input, repair a new string.
 */
#include "base/strings/utf8.h"

namespace unicorv::base::strings {

void AppendRune(std::string& out, uint32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementRune;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // For U+00E9, 0xE9 >> 6 is 3, giving 0xC3, and the low six bits, 0x29, give 0xA9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  uint32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = DecodeRune(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  uint32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = DecodeRune(s, i, &cp);
    if (n == 0) {
      out += kReplacementChar;
      // Only one byte is skipped, so a valid sequence right after a bad byte is still found.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool IsPrintable(uint32_t r) {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) {
    return false;
  }
  // The mask ignores the lowest bit and the plane: 0x1FFFF & 0xFFFE is 0xFFFE, so it matches.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;  // non-characters
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;           // private use
  return r <= 0x10FFFF;
}

bool IsSpaceRune(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  // begin == s.size() means no non-space seen yet; i stays below the size, so it cannot be
  // mistaken for a real start.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t r = kReplacementRune;
    size_t n = DecodeRune(s, i, &r);
    if (n == 0) n = 1;  // r stays the replacement rune
    if (!IsSpaceRune(r)) {
      if (begin == s.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  return begin == s.size() ? std::string_view() : s.substr(begin, end - begin);
}

}  // namespace unicorv::base::strings
