// Scanning of quoted JSON texts, sixteen bytes at a time. Private to
// machinery/reflect.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace unicorv::machinery::reflect::internal {

// The first byte in [p, end) that needs attention inside a quoted text: '"',
// '\\', a control character (below 0x20) or any byte from 0x80 on; end when
// there is none.
inline const char* PlainRun(const char* p, const char* end) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)),
                               _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));
    // movemask of v itself flags the bytes with the high bit set.
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit) | _mm_movemask_epi8(v));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
  }
  return end;
}

}  // namespace unicorv::machinery::reflect::internal
