// Quantity: the fixed-point number of resource amounts (CPU "100m", memory
// "1.5Gi", counts "110"), with its text, JSON and protobuf forms.
//
// A quantity holds its value either as a 64-bit amount with a power-of-ten
// scale (the common case: no allocation, no arbitrary precision) or as an
// arbitrary-precision decimal, entered only when the 64-bit form overflows or
// would lose digits. Parsing keeps the input text as the printed form when it
// is already canonical-looking, so decode-then-encode usually formats nothing.
//
// Value semantics: copies are independent (the decimal is deep-copied), and
// every const method is safe to call from many threads on a shared quantity.
// Non-const methods need the usual exclusive access.
//
// Bounds: a parsed exponent ("1e<n>") must lie within +-kMaxExponent, the
// value below 10^(kMaxExponent+1), and the number part may hold at most
// kMaxDigits digits before and after the point; other texts are rejected
// rather than cut to 32 bits or grown without limit. Sums of such values may
// go beyond that magnitude: they print exactly but do not read back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "machinery/api/resource/amount.h"

namespace unicorv::machinery::api::resource {

// How a quantity prints. kUnset (the zero value) prints like
// kDecimalExponent.
enum class Format : uint8_t {
  kUnset,
  kDecimalExponent,  // 1e3, 250e-3
  kBinarySI,         // 1Ki, 1536Mi
  kDecimalSI,        // 100m, 2k
};
// "DecimalExponent", "BinarySI", "DecimalSI", or "" for kUnset.
std::string_view FormatName(Format f);

inline constexpr int32_t kMaxExponent = 1000;
inline constexpr size_t kMaxDigits = 1000;

// The three parse errors; recognise them by kind (base::Is).
inline constexpr base::ErrorKind kErrQuantityFormat{base::Code::kInvalidArgument,
    "quantities must match the regular expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'"};
inline const base::Status& ErrQuantityFormat() { return base::Sentinel<kErrQuantityFormat>(); }
inline constexpr base::ErrorKind kErrQuantityNumeric{base::Code::kInvalidArgument,
    "unable to parse numeric part of quantity"};
inline const base::Status& ErrQuantityNumeric() { return base::Sentinel<kErrQuantityNumeric>(); }
inline constexpr base::ErrorKind kErrQuantitySuffix{base::Code::kInvalidArgument, "unable to parse quantity's suffix"};
inline const base::Status& ErrQuantitySuffix() { return base::Sentinel<kErrQuantitySuffix>(); }

struct InfDec;  // arbitrary-precision decimal, private to quantity.cc
struct InfDecDeleter {
  void operator()(InfDec* d) const;
};

class Quantity {
 public:
  // Zero with an unset format; prints "0".
  Quantity() = default;
  // value * 10^scale.
  // REQUIRES: |scale| <= kMaxExponent (larger scales make decimal arithmetic
  // unbounded).
  Quantity(int64_t value, Scale scale, Format format) : i_{value, scale}, format_(format) {}
  static Quantity FromInt(int64_t value, Format format) { return Quantity(value, 0, format); }
  static Quantity FromMilli(int64_t value, Format format) { return Quantity(value, kMilli, format); }

  Quantity(const Quantity& other);
  Quantity& operator=(const Quantity& other);
  Quantity(Quantity&& other) noexcept;
  Quantity& operator=(Quantity&& other) noexcept;
  ~Quantity();

  Format format() const { return format_; }
  void set_format(Format f) {
    format_ = f;
    s_.clear();
  }

  // The text: the kept input text when there is one, else the canonical form.
  std::string String() const;
  // Appends String() to out; allocation-free apart from out's own growth.
  void AppendString(std::string& out) const;
  // Appends the canonical text (ignoring any kept input text) to out.
  void AppendCanonical(std::string& out) const;

  bool IsZero() const;
  int Sign() const;
  // Exact numeric comparison: -1, 0 or 1.
  int Cmp(const Quantity& other) const;
  int CmpInt64(int64_t n) const;
  // Equality of values (1Gi == 1024Mi); format and kept text do not count.
  friend bool operator==(const Quantity& a, const Quantity& b) { return a.Cmp(b) == 0; }

  // Arithmetic never fails: overflow moves the quantity to the decimal form.
  // A zero receiver takes the other's format.
  void Add(const Quantity& other);
  void Sub(const Quantity& other);
  void Neg();

  // The value in units of 10^scale, rounded away from zero (64-bit form) or
  // up (decimal form) when digits are lost. A value beyond the int64 range
  // saturates at INT64_MAX or INT64_MIN rather than wrapping or reading 0, so
  // a huge limit still compares as huge. Use AsInt64 to detect it.
  int64_t ScaledValue(Scale scale) const;
  int64_t Value() const { return ScaledValue(0); }
  int64_t MilliValue() const { return ScaledValue(kMilli); }
  // The exact whole value, when the 64-bit form holds one at scale >= 0.
  std::optional<int64_t> AsInt64() const;

  // Rounds in place away from zero to the given scale; true when exact.
  bool RoundUp(Scale scale);

  // Moves to the decimal form (value, format and text unchanged).
  Quantity& ToDec();
  bool IsDecimal() const { return d_ != nullptr; }

  // Replace the value with value * 10^0, 10^-3 or 10^scale; the format stays.
  void Set(int64_t value) { SetScaled(value, 0); }
  void SetMilli(int64_t value) { SetScaled(value, kMilli); }
  void SetScaled(int64_t value, Scale scale);

  // For tests: the 64-bit amount (zero in the decimal form).
  Int64Amount AmountForTest() const { return i_; }
  // For tests: the decimal's text ("-0.000000001"), or empty in the 64-bit form.
  std::string DecimalForTest() const;

 private:
  friend base::Result<Quantity> ParseQuantity(std::string_view text);
  friend class QuantityOps;

  Int64Amount i_;
  std::unique_ptr<InfDec, InfDecDeleter> d_;  // when set, holds the value and i_ is zero
  std::string s_;              // kept text; empty when not known
  Format format_ = Format::kUnset;
};

// Parses a quantity text ("100m", "1.5Gi", "1e3", "-0.5").
base::Result<Quantity> ParseQuantity(std::string_view text);
// ParseQuantity for texts that cannot be malformed (constants, texts the
// caller formatted); ends the process with "cannot parse '<text>': <error>".
Quantity MustParse(std::string_view text);

// JSON form: a JSON string of String(). AppendJSON appends it to out.
void AppendJSON(const Quantity& q, std::string& out);
// Reads a JSON value: null sets zero (format kept); a string or bare number
// is parsed (surrounding quotes and white space removed, no unescaping). On
// error q is unchanged.
base::Status UnmarshalJSON(std::string_view data, Quantity& q);

// Protobuf form: a message whose field 1 (length-delimited) holds String().
size_t ProtoSize(const Quantity& q);
void AppendProto(const Quantity& q, std::string& out);
// Reads the message; the last field 1 wins, other fields are skipped, empty
// data leaves q unchanged. On error q keeps the value it had before the
// failing field.
base::Status UnmarshalProto(std::string_view data, Quantity& q);

}  // namespace unicorv::machinery::api::resource
