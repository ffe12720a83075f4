// The fast form of a quantity: a 64-bit value with a power-of-ten exponent,
// and the overflow-checked integer helpers it rests on. Nothing here allocates
// or traps; overflow is reported by a false flag and leaves the amount as it
// was, so the caller can redo the operation on the decimal form.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace unicorv::machinery::api::resource {

// A signed exponent of ten: an amount v at scale s stands for v * 10^s.
using Scale = int32_t;

inline constexpr Scale kNano = -9;
inline constexpr Scale kMicro = -6;
inline constexpr Scale kMilli = -3;
inline constexpr Scale kKilo = 3;
inline constexpr Scale kMega = 6;
inline constexpr Scale kGiga = 9;
inline constexpr Scale kTera = 12;
inline constexpr Scale kPeta = 15;
inline constexpr Scale kExa = 18;

// Checked 64-bit multiplication and addition: false on overflow.
bool MulInt64(int64_t a, int64_t b, int64_t* out);
bool AddInt64(int64_t a, int64_t b, int64_t* out);

// base * 10^n; false (value 0) on overflow. REQUIRES: n >= 0.
std::pair<int64_t, bool> PositiveScaleInt64(int64_t base, Scale n);
// base / 10^n, rounded away from zero when digits are lost; the flag says
// whether the division was exact. REQUIRES: n >= 0.
std::pair<int64_t, bool> NegativeScaleInt64(int64_t base, Scale n);
// 10^n for n in 0..18, else 0.
int64_t Pow10Int64(int64_t n);

struct DivideResult {
  int64_t quotient;
  int64_t remainder;
  bool exact;  // false when n >= 18 (the divisor does not fit)
};
DivideResult DivideByScaleInt64(int64_t base, Scale n);

// Divides value by base while it divides evenly; result * base^times == value.
std::pair<int64_t, int32_t> RemoveInt64Factors(int64_t value, int64_t base);

// Room for the decimal digits of any int64 with its sign.
inline constexpr size_t kMaxInt64Digits = 21;

struct Int64Amount {
  int64_t value = 0;
  Scale scale = 0;

  int Sign() const { return value > 0 ? 1 : (value < 0 ? -1 : 0); }
  // The whole value; false for a negative scale (even 1000 at scale -3) and
  // on overflow.
  std::pair<int64_t, bool> AsInt64() const;
  // The value at scale s: rounded away from zero (flag true) when s is
  // coarser; false on overflow when s is finer.
  std::pair<int64_t, bool> AsScaledInt64(Scale s) const;
  // Exact comparison across any two scales.
  int Cmp(Int64Amount other) const;
  // In place; false and unchanged on overflow. The result takes the smaller
  // scale of the two.
  bool Add(Int64Amount other);
  bool Sub(Int64Amount other);
  // The amount rounded away from zero to scale s when s is coarser, else the
  // amount itself; the flag says whether nothing was lost.
  std::pair<Int64Amount, bool> AsScale(Scale s) const;

  // Writes digits m (with sign) into buf and sets *exponent so that
  // m * 10^exponent equals the amount and the exponent is a multiple of 3.
  // Returns the number of bytes written, or 0 when the digits do not fit in
  // 64 bits (the caller then uses the decimal form).
  // REQUIRES: buf holds kMaxInt64Digits bytes.
  size_t CanonicalDigits(char* buf, int64_t* exponent) const;
  // Digits m and exponent k with m * 1024^k == the whole value. Returns 0 when
  // the whole value does not fit in 64 bits.
  size_t CanonicalBase1024Digits(char* buf, int32_t* exponent) const;

  friend bool operator==(const Int64Amount&, const Int64Amount&) = default;
};

}  // namespace unicorv::machinery::api::resource
