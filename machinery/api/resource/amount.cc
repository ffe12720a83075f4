/*
 * Overflow-checked integer scaling, and the 64-bit amount arithmetic built on it. To add two
 * amounts, the one with the larger scale is multiplied down to the smaller, which is exact or
 * fails; dividing to a coarser scale can lose digits and rounds away from zero. Scale differences
 * are taken in 64 bits and clamped before they become a Scale again. Results are computed in
 * locals and stored after the last check, so a failed Add or Sub leaves the amount intact.
 */
#include "machinery/api/resource/amount.h"

#include <charconv>
#include <limits>

namespace unicorv::machinery::api::resource {
namespace {

constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();

constexpr int64_t kPow10[19] = {
    1LL,
    10LL,
    100LL,
    1000LL,
    10000LL,
    100000LL,
    1000000LL,
    10000000LL,
    100000000LL,
    1000000000LL,
    10000000000LL,
    100000000000LL,
    1000000000000LL,
    10000000000000LL,
    100000000000000LL,
    1000000000000000LL,
    10000000000000000LL,
    100000000000000000LL,
    1000000000000000000LL,
};

// Scale differences are computed in 64 bits and clamped: beyond 40 every
// scaling of a non-zero int64 overflows or collapses to +-1 anyway.
Scale ClampDiff(int64_t d) { return d > 40 ? 40 : static_cast<Scale>(d); }

}  // namespace

bool MulInt64(int64_t a, int64_t b, int64_t* out) {
  // This test must come first: it lets kMinInt64 times 0 or 1 succeed, while the next check
  // refuses kMinInt64 with other factors.
  if (a == 0 || b == 0 || a == 1 || b == 1) {
    *out = a * b;
    return true;
  }
  if (a == kMinInt64 || b == kMinInt64) return false;
  int64_t c;
  if (__builtin_mul_overflow(a, b, &c)) return false;
  *out = c;
  return true;
}

bool AddInt64(int64_t a, int64_t b, int64_t* out) {
  int64_t c;
  if (__builtin_add_overflow(a, b, &c)) return false;
  *out = c;
  return true;
}

std::pair<int64_t, bool> PositiveScaleInt64(int64_t base, Scale n) {
  int64_t out = 0;
  switch (n) {
    case 0:
      return {base, true};
    case 1:
    case 2:
    case 3:
    case 6:
    case 9:
      if (!MulInt64(base, kPow10[n], &out)) return {0, false};
      return {out, true};
    default:
      out = base;
      // A non-zero base overflows by the nineteenth step at the latest, so a large n does not make
      // this loop long.
      for (Scale i = 0; i < n; ++i) {
        if (!MulInt64(out, 10, &out)) return {0, false};
        if (out == 0) break;
      }
      return {out, true};
  }
}

std::pair<int64_t, bool> NegativeScaleInt64(int64_t base, Scale n) {
  if (n == 0) return {base, true};
  bool fraction = false;
  int64_t value = base;
  for (Scale i = 0; i < n; ++i) {
    // One lost non-zero digit is enough to round at the end. For 15 and n = 1, the 5 sets
    // fraction, value becomes 1, and the result is 2, not exact.
    if (!fraction && value % 10 != 0) fraction = true;
    value /= 10;
    if (value == 0) {
      if (fraction) return {base > 0 ? 1 : -1, false};
      return {0, true};
    }
  }
  // The step away from zero cannot overflow, because value has been divided by ten at least once.
  if (fraction) return {base > 0 ? value + 1 : value - 1, false};
  return {value, true};
}

int64_t Pow10Int64(int64_t n) {
  if (n < 0 || n > 18) return 0;
  return kPow10[n];
}

DivideResult DivideByScaleInt64(int64_t base, Scale n) {
  if (n == 0) return {base, 0, true};
  if (n >= 18) return {0, base, false};
  int64_t d = kPow10[n];
  return {base / d, base % d, true};
}

std::pair<int64_t, int32_t> RemoveInt64Factors(int64_t value, int64_t base) {
  // kMinInt64 has no positive counterpart in 64 bits, so it is returned with no factors removed.
  if (value == kMinInt64) return {value, 0};
  bool negative = value < 0;
  int64_t m = negative ? -value : value;
  int32_t times = 0;
  // The m >= base test also stops at zero, which divides evenly forever. base must be greater than
  // 1.
  while (m >= base && m % base == 0) {
    m /= base;
    ++times;
  }
  return {negative ? -m : m, times};
}

std::pair<int64_t, bool> Int64Amount::AsInt64() const {
  if (scale == 0) return {value, true};
  if (scale < 0) return {0, false};
  return PositiveScaleInt64(value, scale);
}

std::pair<int64_t, bool> Int64Amount::AsScaledInt64(Scale s) const {
  if (scale < s) {
    return {NegativeScaleInt64(value, ClampDiff(int64_t{s} - scale)).first, true};
  }
  return PositiveScaleInt64(value, ClampDiff(int64_t{scale} - s));
}

int Int64Amount::Cmp(Int64Amount other) const {
  auto cmp = [](__int128 a, __int128 b) { return a < b ? -1 : (a > b ? 1 : 0); };
  if (scale == other.scale) return cmp(value, other.value);
  // Compare a * 10^d with b, where a carries the larger scale.
  auto scaled_cmp = [&](int64_t a, int64_t b, int64_t d) {
    // At d = 19 the product is at most about 9.3e37, which still fits in a signed 128-bit integer,
    // so the multiplication below is exact.
    if (a == 0 || d >= 20) {
      // |a| * 10^20 exceeds every int64, so a's sign decides (or b's when a is 0).
      if (a == 0) return cmp(0, b);
      return a > 0 ? 1 : -1;
    }
    __int128 big = a;
    for (int64_t i = 0; i < d; ++i) big *= 10;
    return cmp(big, b);
  };
  if (scale > other.scale) return scaled_cmp(value, other.value, int64_t{scale} - other.scale);
  // The operands are swapped so that the larger scale comes first, and the sign is flipped back.
  return -scaled_cmp(other.value, value, int64_t{other.scale} - scale);
}

bool Int64Amount::Add(Int64Amount other) {
  if (other.value == 0) return true;
  // A zero takes over the other amount whole, scale included, so no scaling can fail here.
  if (value == 0) {
    *this = other;
    return true;
  }
  int64_t sum;
  if (scale == other.scale) {
    if (!AddInt64(value, other.value, &sum)) return false;
    value = sum;
    return true;
  }
  if (scale > other.scale) {
    auto [raised, ok] = PositiveScaleInt64(value, ClampDiff(int64_t{scale} - other.scale));
    if (!ok || !AddInt64(raised, other.value, &sum)) return false;
    value = sum;
    scale = other.scale;
    return true;
  }
  auto [raised, ok] = PositiveScaleInt64(other.value, ClampDiff(int64_t{other.scale} - scale));
  if (!ok || !AddInt64(value, raised, &sum)) return false;
  value = sum;
  return true;
}

bool Int64Amount::Sub(Int64Amount other) {
  // Refused even when the difference itself would fit, because the operand cannot be negated.
  if (other.value == kMinInt64) return false;
  return Add(Int64Amount{-other.value, other.scale});
}

std::pair<Int64Amount, bool> Int64Amount::AsScale(Scale s) const {
  if (scale >= s) return {*this, true};
  auto [v, exact] = NegativeScaleInt64(value, ClampDiff(int64_t{s} - scale));
  return {Int64Amount{v, s}, exact};
}

size_t Int64Amount::CanonicalDigits(char* buf, int64_t* exponent) const {
  auto [m, t] = RemoveInt64Factors(value, 10);
  int64_t e = int64_t{scale} + t;
  // The exponent is only ever lowered, so the digits grow and stay exact. The remainder takes the
  // sign of e, hence the paired cases: 12 at scale 4 becomes 120 with exponent 3, and 1 at scale
  // -1 becomes 100 with exponent -3.
  switch (e % 3) {
    case 1:
    case -2:
      if (!MulInt64(m, 10, &m)) return 0;
      e -= 1;
      break;
    case 2:
    case -1:
      if (!MulInt64(m, 100, &m)) return 0;
      e -= 2;
      break;
    default:
      break;
  }
  *exponent = e;
  return std::to_chars(buf, buf + kMaxInt64Digits, m).ptr - buf;
}

size_t Int64Amount::CanonicalBase1024Digits(char* buf, int32_t* exponent) const {
  // A fractional amount is rounded here without notice, so callers that need the exact value must
  // check for a whole number first, as Quantity::AppendCanonical does.
  auto [v, ok] = AsScaledInt64(0);
  if (!ok) return 0;
  auto [m, e] = RemoveInt64Factors(v, 1024);
  *exponent = e;
  return std::to_chars(buf, buf + kMaxInt64Digits, m).ptr - buf;
}

}  // namespace unicorv::machinery::api::resource
