/*
 * Holds a value that is either a 32-bit integer or a text, and converts it to and from JSON and
 * protobuf wire bytes. Both decoders write into a value the caller supplies and can leave it
 * partly changed when they fail. ParseInt64 is the shared number parser: it serves the JSON
 * decoder, IntValue and the percentage code, each of which treats its errors differently.
 * GetValueFromIntOrPercent builds on it to scale a percentage against a total.
 */
#include "machinery/util/intstr/intstr.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/log.h"
#include "machinery/api/resource/wire.h"
#include "base/strings/quote.h"
#include "base/strings/utf8.h"

namespace unicorv::machinery::util::intstr {
namespace {

using api::resource::AppendVarint;
using api::resource::ErrInvalidLength;
using api::resource::ErrUnexpectedEOF;
using api::resource::ReadVarint;
using api::resource::SkipField;
using api::resource::VarintSize;

// Starts at frame 1 to leave itself out. backtrace_symbols returns one allocated block, so a
// single free releases the names; if it returns null the result is empty.
std::string CallerStack() {
  void* frames[32];
  int n = backtrace(frames, 32);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n && names != nullptr; ++i) {
    out += names[i];
    out += '\n';
  }
  free(names);
  return out;
}

// Kept apart because callers differ: IntValue uses the clamped number of a range error, while the
// percentage code words the two errors differently.
enum class IntError { kNone, kSyntax, kRange };

// An optional sign and decimal digits; clamps to the int64 limits on range
// errors.
IntError ParseInt64(std::string_view s, int64_t* out) {
  *out = 0;
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Catches the empty text as well as a lone sign.
  if (i == s.size()) return IntError::kSyntax;
  uint64_t mag = 0;
  bool overflow = false;
  // The scan goes on after an overflow, so a bad character further along still makes the result a
  // syntax error and not a range error.
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return IntError::kSyntax;
    // Up to this bound, 1844674407370955160, mag * 10 + 9 still fits in 64 bits. Anything above it
    // would be far past the int64 limits after one more digit, so no valid number is lost.
    if (mag > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
      overflow = true;
    } else {
      mag = mag * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  constexpr uint64_t kMaxPos = std::numeric_limits<int64_t>::max();
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
  // is out of range without one.
  if (overflow || mag > kMaxPos + (negative ? 1 : 0)) {
    *out = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return IntError::kRange;
  }
  *out = negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return IntError::kNone;
}

using base::strings::AppendJSONString;
using base::strings::AppendRune;
using base::strings::RuneLen;

// Reads exactly four hex digits at `i`, in either case: "00e9" gives 14 * 16 + 9 = 233. False when
// fewer than four characters are left or one is not a hex digit.
bool ReadHex4(std::string_view s, size_t i, uint32_t* out) {
  if (i + 4 > s.size()) return false;
  uint32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

base::Status JSONSyntax(std::string_view what) {
  return base::InvalidArgument(fmt::format("invalid JSON: {}", what));
}

// Decodes a complete JSON string literal (with its quotes).
base::Status DecodeJSONString(std::string_view s, std::string* out) {
  // The length check keeps a lone quote from counting as both the opening and the closing one.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return JSONSyntax("unterminated string");
  out->clear();
  for (size_t i = 1; i + 1 < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return JSONSyntax("unexpected quote inside string");
    if (c < 0x20) return JSONSyntax("control character in string");
    if (c != '\\') {
      // The closing quote is cut off first, so a multi-byte character broken at the end cannot
      // take it in. A length of 0 marks invalid UTF-8: that one byte becomes U+FFFD and decoding
      // resumes at the next.
      size_t n = c < 0x80 ? 1 : RuneLen(s.substr(0, s.size() - 1), i);
      if (n == 0) {
        *out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out->append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    // A backslash right before the last quote has escaped it, so the literal has no end.
    if (i + 2 >= s.size()) return JSONSyntax("unterminated escape");
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case '"': *out += '"'; break;
      case '\\': *out += '\\'; break;
      case '/': *out += '/'; break;
      case 'b': *out += '\b'; break;
      case 'f': *out += '\f'; break;
      case 'n': *out += '\n'; break;
      case 'r': *out += '\r'; break;
      case 't': *out += '\t'; break;
      case 'u': {
        uint32_t cp;
        if (!ReadHex4(s.substr(0, s.size() - 1), i, &cp)) return JSONSyntax("bad \\u escape");
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          uint32_t lo;
          if (i + 1 < s.size() - 1 && s[i] == '\\' && s[i + 1] == 'u' &&
              ReadHex4(s.substr(0, s.size() - 1), i + 2, &lo) && lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            // A high half without its partner becomes U+FFFD, and `i` stays put so that whatever
            // follows is decoded on its own.
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        AppendRune(*out, cp);
        break;
      }
      default:
        return JSONSyntax("bad escape");
    }
  }
  return base::OkStatus();
}

base::Status ErrType(std::string_view field, int wire) {
  return base::InvalidArgument(fmt::format("proto: wrong wireType = {} for field {}", wire, field));
}

}  // namespace

IntOrString IntOrString::FromInt(int64_t n) {
  // Out of range is logged with the call stack but does not stop the conversion: the low 32 bits
  // are kept, so 4294967297 becomes 1.
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
    base::LogError("value: {} overflows int32\n{}\n", n, CallerStack());
  }
  return IntOrString{Type::kInt, static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(n))), {}};
}

std::string IntOrString::String() const {
  if (type == Type::kString) return strVal;
  return std::to_string(IntValue());
}

int64_t IntOrString::IntValue() const {
  if (type == Type::kString) {
    int64_t v;
    // "50%" gives 0 here, as the sign is not a digit; GetValueFromIntOrPercent is the call that
    // understands percentages.
    ParseInt64(strVal, &v);  // 0 on syntax errors, clamped on range errors
    return v;
  }
  return intVal;
}

base::Status AppendJSON(const IntOrString& v, std::string& out) {
  switch (v.type) {
    case Type::kInt:
      out += std::to_string(v.intVal);
      return base::OkStatus();
    case Type::kString:
      AppendJSONString(out, v.strVal);
      return base::OkStatus();
  }
  // Reached when `type` is neither enumerator, which UnmarshalProto can cause since it stores the
  // number it read unchecked.
  return base::InvalidArgument("impossible IntOrString.Type");
}

base::Status UnmarshalJSON(std::string_view data, IntOrString& v) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!data.empty() && is_space(data.front())) data.remove_prefix(1);
  while (!data.empty() && is_space(data.back())) data.remove_suffix(1);
  if (!data.empty() && data.front() == '"') {
    v.type = Type::kString;
    // Decoding into a local leaves strVal as it was when the literal is bad, though `type` has
    // already changed.
    std::string s;
    UNICORV_RETURN_IF_ERROR(DecodeJSONString(data, &s));
    v.strVal = std::move(s);
    return base::OkStatus();
  }
  v.type = Type::kInt;
  // null makes the value an integer but leaves intVal as the caller had it.
  if (data == "null") return base::OkStatus();
  // JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  size_t i = 0;
  if (i < data.size() && data[i] == '-') ++i;
  size_t int_start = i;
  while (i < data.size() && data[i] >= '0' && data[i] <= '9') ++i;
  size_t int_len = i - int_start;
  // A single "0" passes, while "007" is refused for its leading zeros.
  bool number = int_len > 0 && !(int_len > 1 && data[int_start] == '0');
  bool integral = i == data.size();
  // Checks the fraction and exponent just to pick the error: "1.5" and "1e3" are numbers that do
  // not fit the type, while "1." is not a number at all.
  if (number && !integral) {
    size_t j = i;
    if (j < data.size() && data[j] == '.') {
      ++j;
      size_t f = j;
      while (j < data.size() && data[j] >= '0' && data[j] <= '9') ++j;
      number = j > f;
    }
    if (number && j < data.size() && (data[j] == 'e' || data[j] == 'E')) {
      ++j;
      if (j < data.size() && (data[j] == '+' || data[j] == '-')) ++j;
      size_t e = j;
      while (j < data.size() && data[j] >= '0' && data[j] <= '9') ++j;
      number = j > e;
    }
    number = number && j == data.size();
  }
  if (!number) {
    return base::InvalidArgument("json: cannot unmarshal a value into a 32-bit integer: not a number");
  }
  int64_t n;
  // Any fraction or exponent is refused, even for whole values such as "1.0". ParseInt64 would
  // take a leading "+", but the grammar check above has already ruled it out.
  if (!integral || ParseInt64(data, &n) != IntError::kNone || n < std::numeric_limits<int32_t>::min() ||
      n > std::numeric_limits<int32_t>::max()) {
    return base::InvalidArgument("json: cannot unmarshal number into a 32-bit integer");
  }
  v.intVal = static_cast<int32_t>(n);
  return base::OkStatus();
}

// Must agree byte for byte with AppendProto; the 3 counts its one-byte field tags. A negative
// intVal is widened to 64 bits and so takes ten varint bytes.
size_t ProtoSize(const IntOrString& v) {
  return 3 + VarintSize(static_cast<uint64_t>(v.type)) +
         VarintSize(static_cast<uint64_t>(int64_t{v.intVal})) + VarintSize(v.strVal.size()) + v.strVal.size();
}

void AppendProto(const IntOrString& v, std::string& out) {
  // Each tag is field number << 3 | wire type: 0x08 and 0x10 are varint fields 1 and 2, and 0x1a
  // is length-delimited field 3. The three fields are written even when zero or empty.
  out.push_back('\x08');
  AppendVarint(out, static_cast<uint64_t>(v.type));
  out.push_back('\x10');
  AppendVarint(out, static_cast<uint64_t>(int64_t{v.intVal}));
  out.push_back('\x1a');
  AppendVarint(out, v.strVal.size());
  out.append(v.strVal);
}

// Fields may come in any order; a repeated one overwrites the earlier value, and an absent one
// leaves `v` as it was.
base::Status UnmarshalProto(std::string_view data, IntOrString& v) {
  size_t pos = 0;
  while (pos < data.size()) {
    // Remembered because SkipField has to see the field's tag again, not just its payload.
    size_t start = pos;
    UNICORV_ASSIGN_OR_RETURN(uint64_t key, ReadVarint(data, &pos));
    int32_t field = static_cast<int32_t>(key >> 3);
    int wire = static_cast<int>(key & 7);
    if (wire == 4) return base::InvalidArgument("proto: IntOrString: wiretype end group for non-group");
    if (field <= 0) {
      return base::InvalidArgument(
          fmt::format("proto: IntOrString: illegal tag {} (wire type {})", field, wire));
    }
    switch (field) {
      case 1: {
        if (wire != 0) return ErrType("Type", wire);
        UNICORV_ASSIGN_OR_RETURN(uint64_t t, ReadVarint(data, &pos));
        v.type = static_cast<Type>(static_cast<int64_t>(t));
        break;
      }
      case 2: {
        if (wire != 0) return ErrType("IntVal", wire);
        UNICORV_ASSIGN_OR_RETURN(uint64_t n, ReadVarint(data, &pos));
        // Keeping the low 32 bits undoes the widening done when writing, so a ten-byte -1 comes
        // back as -1.
        v.intVal = static_cast<int32_t>(static_cast<uint32_t>(n));
        break;
      }
      case 3: {
        if (wire != 2) return ErrType("StrVal", wire);
        UNICORV_ASSIGN_OR_RETURN(uint64_t len, ReadVarint(data, &pos));
        if (static_cast<int64_t>(len) < 0) return ErrInvalidLength();
        // Compared with what is left, not as pos + len, since that sum could wrap around for a
        // huge length.
        if (len > data.size() - pos) return ErrUnexpectedEOF();
        v.strVal.assign(data.substr(pos, len));
        pos += len;
        break;
      }
      default: {
        UNICORV_ASSIGN_OR_RETURN(uint64_t skip, SkipField(data.substr(start)));
        if (static_cast<int64_t>(skip) < 0) return ErrInvalidLength();
        if (skip > data.size() - start) return ErrUnexpectedEOF();
        pos = start + skip;
      }
    }
  }
  return base::OkStatus();
}

namespace {

struct IntOrPercent {
  int64_t value;
  bool percent;
};

// The number a value holds and whether it is a percentage: a text is one
// once its "%" signs are removed, wherever they stand ("50" is 50%).
base::Result<IntOrPercent> GetIntOrPercentValue(const IntOrString& v) {
  switch (v.type) {
    case Type::kInt:
      return IntOrPercent{v.IntValue(), false};
    case Type::kString: {
      // "50%" leaves "50"; a bare "%" leaves nothing and fails as a syntax error.
      std::string digits;
      for (char c : v.strVal) {
        if (c != '%') digits += c;
      }
      int64_t n;
      IntError err = ParseInt64(digits, &n);
      if (err != IntError::kNone) {
        return base::InvalidArgument(fmt::format("invalid value {}: parsing {}: {}", base::strings::Quote(v.strVal),
                                                 base::strings::Quote(digits),
                                                 err == IntError::kSyntax ? "invalid syntax" : "value out of range"));
      }
      return IntOrPercent{n, true};
    }
  }
  return base::InvalidArgument("invalid type: neither int nor percentage");
}

}  // namespace

base::Result<int64_t> GetValueFromIntOrPercent(const IntOrString& v, int64_t total, bool round_up) {
  auto got = GetIntOrPercentValue(v);
  if (!got.ok()) {
    return base::InvalidArgument(fmt::format("invalid value for IntOrString: {}", got.status().message()));
  }
  // A plain integer is returned as it is; `total` and `round_up` matter just for percentages.
  if (!got->percent) return got->value;
  // 25% of 10 is 2.5, giving 3 rounded up and 2 rounded down. Rounding goes toward the infinities,
  // so -2.5 becomes -2 up and -3 down.
  double x = static_cast<double>(got->value) * static_cast<double>(total) / 100.0;
  x = round_up ? std::ceil(x) : std::floor(x);
  // Beyond the int64 range the result saturates instead of being undefined.
  if (!(x < 9223372036854775808.0)) return std::numeric_limits<int64_t>::max();
  // The lower limit itself fits an int64 and is let through, while the upper bound above is one
  // past the largest int64 and must saturate.
  if (x < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

}  // namespace unicorv::machinery::util::intstr
