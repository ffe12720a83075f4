// UTF-8 decoding and encoding, shared by the quoting, the codecs and the parsers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace unicorv::base::strings {

// U+FFFD, which stands for a byte that is not valid UTF-8.
inline constexpr uint32_t kReplacementRune = 0xFFFD;
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Decodes the UTF-8 sequence at s[i] into *cp and returns its length, or 0
// when it is not valid (a stray continuation byte, a cut-off sequence, an
// overlong form, a surrogate, or past U+10FFFF). i must be below s.size().
inline size_t DecodeRune(std::string_view s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  uint32_t v;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

// The length of the valid UTF-8 sequence at s[i], or 0.
inline size_t RuneLen(std::string_view s, size_t i) {
  uint32_t cp;
  return DecodeRune(s, i, &cp);
}

// Appends cp in UTF-8; a surrogate or a value past U+10FFFF appends U+FFFD.
void AppendRune(std::string& out, uint32_t cp);

// Whether every byte of s belongs to a valid UTF-8 sequence.
bool ValidUTF8(std::string_view s);

// s with every invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Whether cp prints as itself: not a control character (C0, DEL, C1), nor a
// format, line or paragraph separator, private-use or non-character code
// point. Plain space prints.
bool IsPrintable(uint32_t cp);

// Whether cp is white space as Unicode counts it: the ASCII blanks, NEL,
// no-break space and the space separators.
bool IsSpaceRune(uint32_t cp);

// s with Unicode white space cut from both ends; a byte that is not valid
// UTF-8 is no space.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace unicorv::base::strings
