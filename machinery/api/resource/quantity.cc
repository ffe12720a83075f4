/*
 * Parses, calculates with and prints quantities held in one of two forms: the 64-bit amount i_, or
 * the big decimal d_, which holds the value whenever it is set. Parsing splits the text, reads the
 * suffix, then tries 64-bit arithmetic, a 128-bit step for binary suffixes, and at last the
 * decimal form. Add and Sub stay in 64 bits until the amount reports overflow, then move to
 * decimal through ToDec and repeat there. s_ caches the text and is cleared by operations that
 * change the value; printing prefers it over building canonical text, and JSON and protobuf both
 * carry that printed text.
 */
#include "machinery/api/resource/quantity.h"

#include <fmt/format.h>

#include <boost/multiprecision/cpp_int.hpp>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/log.h"
#include "machinery/api/resource/wire.h"

namespace unicorv::machinery::api::resource {

namespace mp = boost::multiprecision;
using BigInt = mp::cpp_int;

// unscaled * 10^-scale: scale counts digits after the point.
struct InfDec {
  BigInt unscaled;
  int64_t scale = 0;
};

void InfDecDeleter::operator()(InfDec* d) const { delete d; }

namespace {

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();

BigInt Pow10Big(int64_t n) { return mp::pow(BigInt(10), static_cast<unsigned>(n)); }

// The two scales have opposite signs: 5 at amount scale -3 becomes 5 with three digits after the
// point.
InfDec DecFromAmount(Int64Amount a) { return InfDec{BigInt(a.value), -int64_t{a.scale}}; }

// Brings both to the larger decimal scale.
void Align(InfDec& a, InfDec& b) {
  // The side with fewer decimal digits is multiplied up, so nothing is lost: 1.5 and 0.25 become
  // 150 and 25 at scale 2. The cost grows with the gap between the scales.
  if (a.scale < b.scale) {
    a.unscaled *= Pow10Big(b.scale - a.scale);
    a.scale = b.scale;
  } else if (b.scale < a.scale) {
    b.unscaled *= Pow10Big(a.scale - b.scale);
    b.scale = a.scale;
  }
}

// Upper bound on the decimal digits of |x|.
int64_t DigitBound(const BigInt& x) {
  // Zero has no highest set bit, so it must not reach msb.
  if (x == 0) return 1;
  int64_t bits = static_cast<int64_t>(mp::msb(BigInt(mp::abs(x)))) + 1;
  // Each bit adds about 0.30103 decimal digits. 999 takes 10 bits, which gives 3 + 1 = 4: an upper
  // bound, not the exact count.
  return bits * 30103 / 100000 + 1;
}

int DecCmp(InfDec a, InfDec b) {
  int sa = a.unscaled.sign(), sb = b.unscaled.sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  // Values of very different magnitude are told apart without aligning.
  int64_t ma = DigitBound(a.unscaled) - a.scale, mb = DigitBound(b.unscaled) - b.scale;
  // ma and mb estimate where the leading digit stands. As DigitBound may be one too high, the gap
  // must exceed 2 before it decides; closer values are aligned and compared exactly.
  if (ma + 2 < mb) return -sa;
  if (mb + 2 < ma) return sa;
  Align(a, b);
  return a.unscaled < b.unscaled ? -1 : (a.unscaled > b.unscaled ? 1 : 0);
}

// b is taken by value because Align may rescale it.
void DecAdd(InfDec& a, InfDec b) {
  Align(a, b);
  a.unscaled += b.unscaled;
}

// a rounded away from zero to decimal scale s (never padded).
InfDec DecRound(const InfDec& a, int64_t s) {
  if (a.scale <= s) return a;
  int64_t drop = a.scale - s;
  // This also avoids building a huge power of ten just to divide a short number by it.
  if (drop > DigitBound(a.unscaled)) {
    // Every digit goes: the result is 0 or one unit of 10^-s.
    return InfDec{BigInt(a.unscaled.sign()), s};
  }
  BigInt q, r;
  mp::divide_qr(a.unscaled, Pow10Big(drop), q, r);
  // The division truncates toward zero, so a step in the direction of the sign moves away from it:
  // 1.5 to scale 0 gives 2, and -1.5 gives -2.
  if (r != 0) q += a.unscaled.sign();
  return InfDec{std::move(q), s};
}

int64_t Saturate(const BigInt& x) {
  if (x > kMaxInt64) return kMaxInt64;
  if (x < kMinInt64) return kMinInt64;
  return static_cast<int64_t>(x);
}

// u * 10^-scale in units of 10^-new_scale, rounded toward positive infinity
// when digits are lost; saturated at the int64 limits.
int64_t DecScaledValue(const BigInt& u, int64_t scale, int64_t new_scale) {
  int64_t dif = scale - new_scale;
  if (dif == 0) return Saturate(u);
  if (dif < 0) {
    if (u == 0) return 0;
    // Any non-zero integer times 10^41 is beyond int64, so the limit is returned without computing
    // the power.
    if (-dif > 40) return u > 0 ? kMaxInt64 : kMinInt64;
    return Saturate(u * Pow10Big(-dif));
  }
  // |u| is below 10^dif here, so the value is a pure fraction: a positive one rounds up to 1, a
  // negative one up to 0.
  if (dif > DigitBound(u)) return u > 0 ? 1 : 0;
  BigInt q, r;
  mp::divide_qr(u, Pow10Big(dif), q, r);
  // Only a positive remainder adds one, unlike in DecRound: 1.5 gives 2, but -1.5 gives -1.
  if (r > 0) q += 1;
  return Saturate(q);
}

// Divides by factor while it divides evenly.
int32_t RemoveBigFactors(BigInt& d, unsigned factor) {
  int32_t times = 0;
  // Zero divides evenly forever and has no lowest set bit, so both branches below rely on this
  // exit.
  if (d == 0) return 0;
  if (factor == 1024) {
    bool negative = d < 0;
    BigInt m = BigInt(mp::abs(d));
    // 1024 is 2^10, so every ten trailing zero bits are one factor. 3 * 2^25 has 25 of them: two
    // factors go and 96 remains.
    unsigned tz = mp::lsb(m);
    times = static_cast<int32_t>(tz / 10);
    m >>= 10 * times;
    d = negative ? BigInt(-m) : m;
    return times;
  }
  BigInt q, r;
  while (true) {
    mp::divide_qr(d, BigInt(factor), q, r);
    if (r != 0) return times;
    d.swap(q);
    ++times;
  }
}

void AppendBig(std::string& out, const BigInt& x) { out += x.str(); }

void AppendExponentSuffix(std::string& out, int64_t e) {
  // Room for the 'e' and the at most 20 characters of a signed 64-bit number.
  char buf[24];
  buf[0] = 'e';
  char* end = std::to_chars(buf + 1, buf + sizeof(buf), e).ptr;
  out.append(buf, end - buf);
}

// These letters must match the one-letter cases in InterpretSuffix, or printed text would read
// back as another value. found tells exponent 0, whose suffix is empty, from an exponent that has
// no suffix.
std::string_view DecimalSuffix(int64_t e, bool* found) {
  *found = true;
  switch (e) {
    case -9: return "n";
    case -6: return "u";
    case -3: return "m";
    case 0: return "";
    case 3: return "k";
    case 6: return "M";
    case 9: return "G";
    case 12: return "T";
    case 15: return "P";
    case 18: return "E";
    default: *found = false; return "";
  }
}

std::string_view BinarySuffix(int32_t k) {
  static constexpr std::string_view kNames[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
  return k >= 0 && k <= 6 ? kNames[k] : std::string_view();
}

// Suffix for digits * 10^e in a decimal format. DecimalSI exponents outside
// the table (1000E, or a scale set directly) use the exponent form, which
// reads back as the same value.
void AppendDecimalSuffix(std::string& out, int64_t e, Format f) {
  if (f == Format::kDecimalSI) {
    bool found;
    std::string_view s = DecimalSuffix(e, &found);
    if (found) {
      out += s;
      return;
    }
  }
  if (e != 0) AppendExponentSuffix(out, e);
}

void AppendDecCanonical(std::string& out, const InfDec& d, Format f) {
  BigInt m = d.unscaled;
  int64_t e = RemoveBigFactors(m, 10) - d.scale;
  // Works for negative exponents too: -4 goes to -5 and then -6, with a zero added to the digits
  // each time.
  while (e % 3 != 0) {
    m *= 10;
    --e;
  }
  AppendBig(out, m);
  AppendDecimalSuffix(out, e, f);
}

// d is a whole number.
void AppendDecBase1024(std::string& out, const InfDec& whole) {
  BigInt m = whole.unscaled;
  // The scale must not be positive. Callers pass values already at scale 0 or coarser, so only a
  // multiplication can be needed.
  if (whole.scale < 0) m *= Pow10Big(-whole.scale);
  BigInt copy = m;
  int32_t k = RemoveBigFactors(copy, 1024);
  if (k > 6) {
    // Beyond Ei there is no binary suffix: print the plain decimal form.
    AppendDecCanonical(out, InfDec{m, 0}, Format::kDecimalSI);
    return;
  }
  AppendBig(out, copy);
  out += BinarySuffix(k);
}

// Reads optional sign, digits, at most one point, at least one digit.
bool ParseDecimalText(std::string_view v, InfDec* out) {
  size_t i = 0;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  BigInt u;
  uint64_t chunk = 0;
  int chunk_digits = 0;
  int64_t scale = 0;
  bool point = false, any = false;
  for (; i < v.size(); ++i) {
    char c = v[i];
    if (c == '.') {
      if (point) return false;
      point = true;
      continue;
    }
    if (c < '0' || c > '9') return false;
    any = true;
    chunk = chunk * 10 + static_cast<uint64_t>(c - '0');
    // Digits gather in a 64-bit chunk and enter the big number 18 at a time, which saves a big
    // multiplication per digit.
    if (++chunk_digits == 18) {
      u = u * 1000000000000000000ULL + chunk;
      chunk = 0;
      chunk_digits = 0;
    }
    if (point) ++scale;
  }
  if (!any) return false;
  // Folds in the leftover digits: for a 20-digit text, 18 are already in u, which is multiplied by
  // 100 before the last two are added.
  if (chunk_digits > 0) u = u * static_cast<uint64_t>(Pow10Int64(chunk_digits)) + chunk;
  out->unscaled = negative ? BigInt(-u) : u;
  out->scale = scale;
  return true;
}

struct Suffix {
  int32_t base;
  int32_t exponent;
  Format format;
};

bool InterpretSuffix(std::string_view s, Suffix* out) {
  // A lone 'E' is the decimal suffix for 10^18; followed by digits, as in E3, it starts an
  // exponent and is handled further down.
  if (s.size() <= 1) {
    char c = s.empty() ? '\0' : s[0];
    int32_t e;
    switch (c) {
      case '\0': e = 0; break;
      case 'n': e = -9; break;
      case 'u': e = -6; break;
      case 'm': e = -3; break;
      case 'k': e = 3; break;
      case 'M': e = 6; break;
      case 'G': e = 9; break;
      case 'T': e = 12; break;
      case 'P': e = 15; break;
      case 'E': e = 18; break;
      default: return false;
    }
    *out = {10, e, Format::kDecimalSI};
    return true;
  }
  // Binary suffixes store a power of two, so Ki is base 2 with exponent 10.
  if (s.size() == 2 && s[1] == 'i') {
    int32_t e;
    switch (s[0]) {
      case 'K': e = 10; break;
      case 'M': e = 20; break;
      case 'G': e = 30; break;
      case 'T': e = 40; break;
      case 'P': e = 50; break;
      case 'E': e = 60; break;
      default: e = -1;
    }
    if (e > 0) {
      *out = {2, e, Format::kBinarySI};
      return true;
    }
  }
  if (s[0] == 'e' || s[0] == 'E') {
    // s has at least two characters here, so rest[0] exists.
    std::string_view rest = s.substr(1);
    size_t i = 0;
    if (rest[0] == '+' || rest[0] == '-') ++i;
    if (i == rest.size()) return false;
    int64_t e = 0;
    bool negative = rest[0] == '-';
    for (; i < rest.size(); ++i) {
      char c = rest[i];
      if (c < '0' || c > '9') return false;
      e = e * 10 + (c - '0');
      // Exponents are bounded so the decimal form stays small.
      if (e > kMaxExponent) return false;
    }
    *out = {10, static_cast<int32_t>(negative ? -e : e), Format::kDecimalExponent};
    return true;
  }
  return false;
}

struct Scanned {
  bool positive = true;
  std::string_view value, num, denom, suffix;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Splits text without judging the suffix, which is InterpretSuffix's task. "12.5e-3" gives num 12,
// denom 5, value "12.5" and suffix "e-3".
bool ScanQuantity(std::string_view str, Scanned* s) {
  size_t pos = 0, end = str.size();
  if (pos < end && (str[0] == '+' || str[0] == '-')) {
    s->positive = str[0] != '-';
    ++pos;
  }
  while (pos < end && str[pos] == '0') ++pos;
  if (pos == end) {
    s->value = "0";
    s->num = "0";
    return true;
  }
  size_t start = pos;
  while (pos < end && IsDigit(str[pos])) ++pos;
  // num has lost its leading zeros and becomes "0" when nothing is left, as in ".5" or "0.5", so
  // digit counts ignore the padding.
  s->num = pos == start ? std::string_view("0") : str.substr(start, pos - start);
  if (pos == end) {
    s->value = str;
    return true;
  }
  if (str[pos] == '.') {
    ++pos;
    start = pos;
    while (pos < end && IsDigit(str[pos])) ++pos;
    s->denom = str.substr(start, pos - start);
    if (pos == end) {
      s->value = str;
      return true;
    }
  }
  // value keeps the sign, the leading zeros and the point, because ParseDecimalText reads it from
  // the start.
  s->value = str.substr(0, pos);
  start = pos;
  static constexpr std::string_view kSuffixLetters = "eEinumkKMGTP";
  while (pos < end && kSuffixLetters.find(str[pos]) != std::string_view::npos) ++pos;
  if (pos < end && (str[pos] == '-' || str[pos] == '+')) ++pos;
  for (; pos < end; ++pos) {
    if (!IsDigit(str[pos])) return false;
  }
  s->suffix = str.substr(start);
  return true;
}

bool EndsWith000(std::string_view num, std::string_view denom) {
  size_t zeros = 0;
  // Walks back from the last digit and across the point, so num 10 with denom 00 counts as ending
  // in three zeros.
  for (std::string_view part : {denom, num}) {
    for (size_t i = part.size(); i-- > 0;) {
      if (part[i] != '0') return false;
      if (++zeros == 3) return true;
    }
  }
  return false;
}

}  // namespace

std::unique_ptr<InfDec, InfDecDeleter> MakeDec(InfDec d) {
  return std::unique_ptr<InfDec, InfDecDeleter>(new InfDec(std::move(d)));
}

// Private access for the free functions below.
class QuantityOps {
 public:
  // Returns a copy, so callers may negate or rescale it without touching q.
  static InfDec Dec(const Quantity& q) { return q.d_ ? *q.d_ : DecFromAmount(q.i_); }
  static void SetDec(Quantity& q, InfDec d) {
    // i_ is reset so that a single form carries the value.
    q.i_ = {};
    q.d_ = MakeDec(std::move(d));
  }
  static void SetText(Quantity& q, std::string_view s) { q.s_.assign(s); }
};

std::string_view FormatName(Format f) {
  switch (f) {
    case Format::kDecimalExponent: return "DecimalExponent";
    case Format::kBinarySI: return "BinarySI";
    case Format::kDecimalSI: return "DecimalSI";
    case Format::kUnset: break;
  }
  return "";
}

Quantity::Quantity(const Quantity& o)
    : i_(o.i_), d_(o.d_ ? MakeDec(*o.d_) : nullptr), s_(o.s_), format_(o.format_) {}
Quantity& Quantity::operator=(const Quantity& o) {
  if (this != &o) {
    i_ = o.i_;
    // The decimal is owned by one quantity, so a copy gets its own.
    d_ = o.d_ ? MakeDec(*o.d_) : nullptr;
    s_ = o.s_;
    format_ = o.format_;
  }
  return *this;
}
Quantity::Quantity(Quantity&&) noexcept = default;
Quantity& Quantity::operator=(Quantity&&) noexcept = default;
Quantity::~Quantity() = default;

base::Result<Quantity> ParseQuantity(std::string_view text) {
  if (text.empty()) return ErrQuantityFormat();
  if (text == "0") {
    Quantity q(0, 0, Format::kDecimalSI);
    q.s_ = "0";
    return q;
  }
  Scanned sc;
  if (!ScanQuantity(text, &sc)) return ErrQuantityFormat();
  Suffix suf;
  if (!InterpretSuffix(sc.suffix, &suf)) return ErrQuantitySuffix();
  if (sc.num.size() > kMaxDigits || sc.denom.size() > kMaxDigits) return ErrQuantityNumeric();
  // The magnitude (exponent plus integer digits) is bounded too, so that the
  // canonical text of every parsed value, which moves digits between number
  // and exponent, reads back.
  if (suf.base == 10 && int64_t{suf.exponent} + (sc.num == "0" ? 0 : int64_t(sc.num.size())) > kMaxExponent + 1) {
    return ErrQuantitySuffix();
  }

  const int64_t num_len = static_cast<int64_t>(sc.num.size());
  const int64_t denom_len = static_cast<int64_t>(sc.denom.size());
  int64_t precision, scale = 0, multiplier = 1;
  if (suf.format == Format::kBinarySI) {
    if (suf.exponent >= 0 && sc.denom.empty()) {
      multiplier = int64_t{1} << suf.exponent;
      // A rough digit budget for number times 2^exponent. "1Gi" leaves 14 - 1 - 9 = 4 and takes
      // the 64-bit path; "5Pi" leaves 14 - 1 - 15 = -2 and goes on to the 128-bit step.
      precision = 14 - num_len - static_cast<int64_t>(static_cast<float>(suf.exponent) * 3 / 10);
    } else {
      precision = -1;
    }
  } else {
    scale = suf.exponent;
    precision = 18 - num_len - denom_len;
  }

  if (precision >= 0) {
    // Fraction digits move into the mantissa: "1.5k" is 15 at scale 3 - 1 = 2. A scale finer than
    // nano needs rounding and is left to the decimal path.
    scale -= denom_len;
    if (scale >= kNano) {
      // At most 18 digits: always fits.
      int64_t mantissa = 0;
      for (std::string_view part : {sc.num, sc.denom}) {
        for (char c : part) mantissa = mantissa * 10 + (c - '0');
      }
      int64_t product;
      if (MulInt64(mantissa, multiplier, &product)) {
        if (!sc.positive) product = -product;
        Quantity q(product, static_cast<Scale>(scale), suf.format);
        // When keep holds, the input is cached and printed back as it came. "1000" ends in three
        // zeros and "0.001" has no integer digits, so neither is kept; they print as 1k and 1m. A
        // binary mantissa not divisible by 8 cannot hide another factor of 1024.
        bool keep;
        if (suf.format == Format::kBinarySI) {
          keep = suf.exponent % 10 == 0 && mantissa % 8 != 0;
        } else {
          // num is "0" when the text has no integer digits.
          keep = scale % 3 == 0 && !EndsWith000(sc.num, sc.denom) && sc.num[0] != '0';
        }
        if (keep) q.s_.assign(text);
        return q;
      }
    }
  }

  // Binary texts with a fraction or many digits ("1.5Gi", "5Pi") are common
  // and usually whole numbers: keep those in the 64-bit form. Only positive
  // values, since the decimal form rounds negatives toward zero where the
  // 64-bit form rounds away from it.
  bool has_digit = sc.value.find_first_of("0123456789") != std::string_view::npos;
  if (suf.format == Format::kBinarySI && sc.positive && has_digit && suf.exponent >= 0 &&
      num_len + denom_len <= 18) {
    __int128 product = 0;
    for (std::string_view part : {sc.num, sc.denom}) {
      for (char c : part) product = product * 10 + (c - '0');
    }
    product <<= suf.exponent;  // below 10^18 * 2^60 < 2^120
    int64_t divisor = Pow10Int64(denom_len);
    // For "1.5Gi" the product is 15 * 2^30 = 16106127360, and dividing by 10 gives 1610612736
    // exactly. "0.1Ki" leaves a remainder and goes on to decimal.
    if (product % divisor == 0 && product / divisor <= kMaxInt64) {
      return Quantity(static_cast<int64_t>(product / divisor), 0, Format::kBinarySI);
    }
  }

  InfDec dec;
  if (!ParseDecimalText(sc.value, &dec)) return ErrQuantityNumeric();
  if (suf.base == 10) {
    dec.scale -= suf.exponent;
  } else {
    // Shifting multiplies by 2^exponent, and the decimal scale stays as it was.
    dec.unscaled <<= suf.exponent;
  }
  bool negative = dec.unscaled < 0;
  // The sign is set aside so that the cap and the below-one test can compare magnitudes; it is
  // restored after them.
  if (negative) dec.unscaled = -dec.unscaled;
  Format format = suf.format;
  // Nano is the finest step kept, so a smaller non-zero value becomes one nano rather than zero.
  if (dec.unscaled != 0) dec = DecRound(dec, 9);
  if (format == Format::kBinarySI) {
    static const InfDec kCap{BigInt(kMaxInt64), 0};
    static const InfDec kOne{BigInt(1), 0};
    if (DecCmp(dec, kCap) > 0) {
      dec = kCap;
    } else if (dec.unscaled != 0 && DecCmp(dec, kOne) < 0) {
      // A value below one has no binary text: "0.0001Ki" is 0.1024 and prints as 102400u.
      format = Format::kDecimalSI;
    }
  }
  if (negative) dec.unscaled = -dec.unscaled;
  Quantity q;
  q.format_ = format;
  QuantityOps::SetDec(q, std::move(dec));
  // The canonical text moves digits between the number and its suffix: a
  // value whose text would hold more digits than a quantity may have would
  // not read back, so it is refused here.
  if (num_len + denom_len + std::abs(int64_t{suf.exponent}) > static_cast<int64_t>(kMaxDigits) - 32) {
    Scanned back;
    const std::string printed = q.String();
    if (!ScanQuantity(printed, &back) || back.num.size() > kMaxDigits || back.denom.size() > kMaxDigits) {
      return ErrQuantityNumeric();
    }
  }
  return q;
}

Quantity MustParse(std::string_view text) {
  auto q = ParseQuantity(text);
  if (!q.ok()) base::LogFatal("cannot parse '{}': {}", text, q.status().message());
  return std::move(q).value();
}

bool Quantity::IsZero() const { return d_ ? d_->unscaled == 0 : i_.value == 0; }

int Quantity::Sign() const { return d_ ? d_->unscaled.sign() : i_.Sign(); }

int Quantity::Cmp(const Quantity& other) const {
  // The 64-bit comparison is used when both sides have that form; a mixed pair is compared in
  // decimal.
  if (!d_ && !other.d_) return i_.Cmp(other.i_);
  return DecCmp(QuantityOps::Dec(*this), QuantityOps::Dec(other));
}

int Quantity::CmpInt64(int64_t n) const {
  if (d_) return DecCmp(*d_, InfDec{BigInt(n), 0});
  return i_.Cmp(Int64Amount{n, 0});
}

void Quantity::Add(const Quantity& other) {
  s_.clear();
  if (!d_ && !other.d_) {
    // A zero adopts the format of what is added to it, so a sum started from an empty quantity
    // prints like its first non-zero term.
    if (i_.value == 0) format_ = other.format_;
    if (i_.Add(other.i_)) return;
  } else if (IsZero()) {
    format_ = other.format_;
  }
  // A failed i_.Add left i_ as it was, so the conversion starts from the original value.
  ToDec();
  DecAdd(*d_, QuantityOps::Dec(other));
}

void Quantity::Sub(const Quantity& other) {
  s_.clear();
  if (IsZero()) format_ = other.format_;
  if (!d_ && !other.d_ && i_.Sub(other.i_)) return;
  ToDec();
  // The copy is made after ToDec, so subtracting a quantity from itself also works.
  InfDec o = QuantityOps::Dec(other);
  o.unscaled = -o.unscaled;
  DecAdd(*d_, std::move(o));
}

void Quantity::Neg() {
  s_.clear();
  if (!d_ && i_.value == kMinInt64) ToDec();  // its negation needs 64 bits and one more
  if (d_) {
    d_->unscaled = -d_->unscaled;
  } else {
    i_.value = -i_.value;
  }
}

int64_t Quantity::ScaledValue(Scale scale) const {
  if (!d_) {
    // The two forms round negatives differently: -1500m at scale 0 gives -2 here and -1 from the
    // decimal form.
    if (i_.scale < scale) return i_.AsScaledInt64(scale).first;
    auto [v, ok] = i_.AsScaledInt64(scale);
    if (ok) return v;
    // Zero never overflows, so the sign alone picks the limit.
    return i_.value > 0 ? kMaxInt64 : kMinInt64;
  }
  return DecScaledValue(d_->unscaled, d_->scale, -int64_t{scale});
}

std::optional<int64_t> Quantity::AsInt64() const {
  // The decimal form gives no result even when its value would fit, so a call to ToDec changes the
  // answer.
  if (d_) return std::nullopt;
  auto [v, ok] = i_.AsInt64();
  if (!ok) return std::nullopt;
  return v;
}

bool Quantity::RoundUp(Scale scale) {
  if (d_) {
    s_.clear();
    InfDec rounded = DecRound(*d_, -int64_t{scale});
    // Must run before *d_ is overwritten, since exactness is judged against the old value.
    bool exact = DecCmp(rounded, *d_) == 0;
    *d_ = std::move(rounded);
    return exact;
  }
  // Already at this scale or coarser: nothing changes, so the cached text stays valid.
  if (i_.scale >= scale) return true;
  s_.clear();
  auto [amount, exact] = i_.AsScale(scale);
  i_ = amount;
  return exact;
}

Quantity& Quantity::ToDec() {
  if (!d_) {
    // s_ is left alone because the value does not change; operations that do change it clear s_
    // themselves.
    d_ = MakeDec(DecFromAmount(i_));
    i_ = {};
  }
  return *this;
}

void Quantity::SetScaled(int64_t value, Scale scale) {
  s_.clear();
  d_.reset();
  i_ = {value, scale};
}

std::string Quantity::DecimalForTest() const {
  if (!d_) return "";
  std::string digits = BigInt(mp::abs(d_->unscaled)).str();
  std::string out = d_->unscaled < 0 ? "-" : "";
  if (d_->scale <= 0) {
    out += digits;
    out.append(static_cast<size_t>(-d_->scale), '0');
    return out;
  }
  size_t sc = static_cast<size_t>(d_->scale);
  // Pads so that a digit stands before the point: 5 at scale 3 becomes 0005 and prints as 0.005.
  if (digits.size() <= sc) digits.insert(0, sc - digits.size() + 1, '0');
  out += digits.substr(0, digits.size() - sc);
  out += '.';
  out += digits.substr(digits.size() - sc);
  return out;
}

void Quantity::AppendCanonical(std::string& out) const {
  // Zero prints without a suffix whatever its format or scale.
  if (IsZero()) {
    out += '0';
    return;
  }
  Format f = format_;
  if (f == Format::kBinarySI) {
    // Magnitudes below 1024 hold no whole Ki, so they are printed in decimal form.
    if (CmpInt64(-1024) > 0 && CmpInt64(1024) < 0) {
      f = Format::kDecimalSI;
    } else if (CmpInt64(kMaxInt64) > 0 || CmpInt64(-kMaxInt64) < 0) {
      // Binary texts read back capped at 2^63-1: print larger magnitudes in
      // decimal so the text keeps the value.
      f = Format::kDecimalSI;
    } else if (!d_) {
      // A binary suffix is used for whole numbers only; a value with a fraction falls through to
      // the decimal printing below.
      auto [r, exact] = i_.AsScale(0);
      if (!exact) {
        f = Format::kDecimalSI;
      } else {
        char buf[kMaxInt64Digits];
        int32_t k;
        size_t n = r.CanonicalBase1024Digits(buf, &k);
        if (n > 0) {
          out.append(buf, n);
          out += BinarySuffix(k);
        } else {
          AppendDecBase1024(out, DecFromAmount(r));
        }
        return;
      }
    } else {
      InfDec r = DecRound(*d_, 0);
      // Rounding to scale 0 changes the value exactly when it has a fraction.
      if (DecCmp(r, *d_) != 0) {
        f = Format::kDecimalSI;
      } else {
        AppendDecBase1024(out, r);
        return;
      }
    }
  } else if (f != Format::kDecimalSI) {
    // An unset format is printed in exponent form as well.
    f = Format::kDecimalExponent;
  }
  if (!d_) {
    char buf[kMaxInt64Digits];
    int64_t e;
    size_t n = i_.CanonicalDigits(buf, &e);
    if (n > 0) {
      out.append(buf, n);
      AppendDecimalSuffix(out, e, f);
      return;
    }
  }
  // Reached by decimal values, and by 64-bit ones whose digits overflow when padded to an exponent
  // divisible by three.
  AppendDecCanonical(out, QuantityOps::Dec(*this), f);
}

void Quantity::AppendString(std::string& out) const {
  if (!s_.empty()) {
    out += s_;
    return;
  }
  AppendCanonical(out);
}

std::string Quantity::String() const {
  std::string out;
  AppendString(out);
  return out;
}

void AppendJSON(const Quantity& q, std::string& out) {
  out += '"';
  q.AppendString(out);
  out += '"';
}

base::Status UnmarshalJSON(std::string_view data, Quantity& q) {
  if (data == "null") {
    // The format is read before q is replaced, so null gives a zero that keeps it.
    Format f = q.format();
    q = Quantity(0, 0, f);
    return base::OkStatus();
  }
  // The quotes are optional, so a bare JSON number is parsed the same way.
  if (data.size() >= 2 && data.front() == '"' && data.back() == '"') {
    data = data.substr(1, data.size() - 2);
  }
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!data.empty() && is_space(data.front())) data.remove_prefix(1);
  while (!data.empty() && is_space(data.back())) data.remove_suffix(1);
  auto parsed = ParseQuantity(data);
  if (!parsed.ok()) return parsed.status();
  // q is assigned only after a successful parse and keeps its old value on error.
  q = std::move(parsed).value();
  return base::OkStatus();
}

namespace {
// Formats q once; common texts fit the string's inline buffer.
template <typename F>
auto WithText(const Quantity& q, F&& f) {
  std::string text;
  q.AppendString(text);
  return f(std::string_view(text));
}
}  // namespace

size_t ProtoSize(const Quantity& q) {
  // One tag byte, the length and the text: this must stay equal to what AppendProto writes.
  return WithText(q, [](std::string_view t) { return 1 + VarintSize(t.size()) + t.size(); });
}

void AppendProto(const Quantity& q, std::string& out) {
  WithText(q, [&](std::string_view t) {
    // Field 1 with wire type 2 (length-delimited): 1 << 3 | 2 = 10.
    out.push_back('\x0A');
    AppendVarint(out, t.size());
    out.append(t);
    return 0;
  });
}

base::Status UnmarshalProto(std::string_view data, Quantity& q) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t start = pos;
    UNICORV_ASSIGN_OR_RETURN(uint64_t key, ReadVarint(data, &pos));
    int32_t field = static_cast<int32_t>(key >> 3);
    int wire = static_cast<int>(key & 7);
    if (wire == 4) return base::InvalidArgument("proto: Quantity: wiretype end group for non-group");
    if (field <= 0) {
      return base::InvalidArgument(
          fmt::format("proto: Quantity: illegal tag {} (wire type {})", field, wire));
    }
    if (field == 1) {
      if (wire != 2) {
        return base::InvalidArgument(fmt::format("proto: wrong wireType = {} for field String_", wire));
      }
      UNICORV_ASSIGN_OR_RETURN(uint64_t len, ReadVarint(data, &pos));
      // A length with the top bit set is negative as a signed number and gets its own error, ahead
      // of the bounds check.
      if (static_cast<int64_t>(len) < 0) return ErrInvalidLength();
      // Compared with the bytes left rather than added to pos, so a huge length cannot wrap
      // around.
      if (len > data.size() - pos) return ErrUnexpectedEOF();
      UNICORV_ASSIGN_OR_RETURN(Quantity parsed, ParseQuantity(data.substr(pos, len)));
      // A repeated field replaces the earlier value, and a later error leaves q with the last one
      // parsed.
      q = std::move(parsed);
      pos += len;
      continue;
    }
    // Skipping starts at the key itself, so the returned size includes it and counts from start,
    // not from pos.
    UNICORV_ASSIGN_OR_RETURN(uint64_t skip, SkipField(data.substr(start)));
    if (static_cast<int64_t>(skip) < 0) return ErrInvalidLength();
    if (skip > data.size() - start) return ErrUnexpectedEOF();
    pos = start + skip;
  }
  return base::OkStatus();
}

}  // namespace unicorv::machinery::api::resource
