/*
 * Formats JSON scalars into an output string and takes JSON text apart token by token, in place,
 * without building a tree. Reading moves one cursor, p_, towards end_: the Scan functions and
 * Literal expect it on the token itself, while the Read functions skip white space first.
 * Containers are walked with a Begin call and then repeated Next calls, and the caller must
 * consume exactly one value between two Next calls. All nesting levels share first_ (no comma due
 * yet) and depth_, so closing a container has to leave both right for its parent. Failures come
 * back as a status, mostly with the cursor's byte offset.
 */
#include "machinery/reflect/json_io.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/strings/quote.h"
#include "base/strings/utf8.h"
#include "machinery/reflect/plan.h"
#include "machinery/reflect/scan.h"

namespace unicorv::machinery::reflect {
void AppendJsonString(std::string* out, std::string_view s, bool escape_html) {
  base::strings::AppendJSONString(*out, s, escape_html);
}

void JsonWriter::AppendQuoted(std::string_view s) { AppendJsonString(out_, s, escape_html_); }

void JsonWriter::Int(int64_t v) {
  Sep();
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room; it writes no terminator, hence the length from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr - buf);
}

void JsonWriter::Uint(uint64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr - buf);
}

// Without a precision argument to_chars gives the shortest digits that read back to the same
// value. The float overload matters for single precision: 0.1f prints as 0.1, but widened to
// double it would print as 0.10000000149011612.
std::string FormatJsonDouble(double v, bool single_precision) {
  char buf[64];
  double a = std::fabs(v);
  bool exp = false;
  // Zero is kept out of the range test, since it is below 1e-6 and would otherwise be written with
  // an exponent. At the upper edge 1e20 is still written as 1 and twenty zeros, while 1e21 becomes
  // 1e+21.
  if (a != 0) {
    if (single_precision) {
      float f = static_cast<float>(a);
      exp = f < 1e-6f || f >= 1e21f;
    } else {
      exp = a < 1e-6 || a >= 1e21;
    }
  }
  std::to_chars_result r;
  auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  if (single_precision) r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), fmt);
  else r = std::to_chars(buf, buf + sizeof buf, v, fmt);
  std::string s(buf, r.ptr - buf);
  if (exp) {
    // e-07 -> e-7, as the object model writes exponents.
    size_t e = s.find('e');
    // Matches only a two-digit exponent with a leading zero: 1e-07 has four characters from the
    // 'e' on and loses the '0'. Positive exponents start at 21 here and are never changed.
    if (e != std::string::npos && e + 3 < s.size() + 1 && s.size() - e == 4 && s[e + 2] == '0') {
      s.erase(e + 2, 1);
    }
  }
  return s;
}

base::Status JsonWriter::Double(double v, bool single_precision) {
  // Tested before Sep() so that a refused value adds nothing to the output.
  if (std::isnan(v) || std::isinf(v)) {
    return base::InvalidArgument("json: unsupported value: " + std::string(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
  }
  Sep();
  out_->append(FormatJsonDouble(v, single_precision));
  return base::OkStatus();
}

// ---------------------------------------------------------------- reader

base::Status JsonReader::CheckSize() const {
  // An input of exactly max_bytes still passes.
  if (static_cast<size_t>(end_ - begin_) > limits_.max_bytes) {
    return base::ResourceExhausted("json: input of " + std::to_string(end_ - begin_) +
                                   " bytes exceeds the limit of " + std::to_string(limits_.max_bytes));
  }
  return base::OkStatus();
}

base::Status JsonReader::Error(std::string_view what) const {
  return base::InvalidArgument("json: " + std::string(what) + " at offset " + std::to_string(offset()));
}

static std::string_view TokenName(JsonToken t) {
  switch (t) {
    case JsonToken::kNull: return "null";
    case JsonToken::kBool: return "bool";
    case JsonToken::kNumber: return "number";
    case JsonToken::kString: return "string";
    case JsonToken::kObject: return "object";
    case JsonToken::kArray: return "array";
    case JsonToken::kEnd: return "end of input";
    default: return "invalid character";
  }
}

base::Status JsonReader::TypeError(std::string_view where, std::string_view type) {
  JsonToken t = Peek();
  std::string found(TokenName(t));
  return base::InvalidArgument("json: cannot unmarshal " + found + " into " + std::string(where) +
                               " of type " + std::string(type) + " at offset " + std::to_string(offset()));
}

// Compares only the word's own bytes and leaves p_ in place on a mismatch. In "nullx" the word
// matches and the x is left for the next structural check, such as ExpectEnd, to refuse.
base::Status JsonReader::Literal(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
    return Error("invalid literal");
  }
  p_ += word.size();
  return base::OkStatus();
}

base::Status JsonReader::ReadNull() {
  SkipSpace();
  return Literal("null");
}

base::Status JsonReader::ReadBool(bool* v) {
  SkipSpace();
  // *v is set before the rest of the word is checked, so it is meaningful only when the status is
  // OK.
  if (p_ < end_ && *p_ == 't') { *v = true; return Literal("true"); }
  if (p_ < end_ && *p_ == 'f') { *v = false; return Literal("false"); }
  return Error("expected a boolean");
}

static int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// On success *v points either into the input (fast path) or into *scratch (anything with an escape
// or a non-ASCII byte). The caller must therefore keep both alive, and must not reuse scratch
// while it still needs the view.
base::Status JsonReader::ScanString(std::string_view* v, std::string* scratch) {
  // REQUIRES *p_ == '"'
  ++p_;
  const char* start = p_;
  // Fast path: a plain run without escapes, control characters or
  // non-ASCII bytes, sixteen bytes at a time.
  p_ = internal::PlainRun(p_, end_);
  if (p_ < end_ && *p_ == '"') {
    *v = std::string_view(start, p_ - start);
    ++p_;
    return base::OkStatus();
  }
  // Assign, not append: scratch may hold the previous string. The plain prefix already scanned is
  // copied once, and the loop goes on from the first byte that stopped the run.
  scratch->assign(start, p_ - start);
  while (p_ < end_) {
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') { ++p_; *v = *scratch; return base::OkStatus(); }
    if (c < 0x20) return Error("invalid control character in string");
    if (c >= 0x80) {
      uint32_t cp;
      size_t n = base::strings::DecodeRune(std::string_view(p_, end_ - p_), 0, &cp);
      // A byte that starts no valid UTF-8 sequence becomes U+FFFD, and only that one byte is
      // consumed, so decoding resumes at the very next byte and valid text after it is kept.
      if (n == 0) { scratch->append("\xEF\xBF\xBD"); ++p_; }
      else { scratch->append(p_, n); p_ += n; }
      continue;
    }
    if (c != '\\') {
      // A plain byte after an escape or a non-ASCII character: the whole
      // plain run in one append.
      const char* run = internal::PlainRun(p_ + 1, end_);
      scratch->append(p_, run - p_);
      p_ = run;
      continue;
    }
    if (end_ - p_ < 2) return Error("unterminated string");
    char e = p_[1];
    p_ += 2;
    switch (e) {
      case '"': scratch->push_back('"'); break;
      case '\\': scratch->push_back('\\'); break;
      case '/': scratch->push_back('/'); break;
      case 'b': scratch->push_back('\b'); break;
      case 'f': scratch->push_back('\f'); break;
      case 'n': scratch->push_back('\n'); break;
      case 'r': scratch->push_back('\r'); break;
      case 't': scratch->push_back('\t'); break;
      case 'u': {
        // Reads four hex digits and moves p_ past them only when all four are valid.
        auto hex4 = [&](uint32_t* out) -> bool {
          if (end_ - p_ < 4) return false;
          uint32_t r = 0;
          for (int i = 0; i < 4; ++i) {
            int h = HexVal(p_[i]);
            if (h < 0) return false;
            r = (r << 4) | static_cast<uint32_t>(h);
          }
          p_ += 4;
          *out = r;
          return true;
        };
        uint32_t cp;
        if (!hex4(&cp)) return Error("invalid \\u escape");
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate pairs with a following low one; alone it is U+FFFD.
          const char* save = p_;
          uint32_t lo;
          if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && (p_ += 2, hex4(&lo)) && lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            p_ = save;
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        base::strings::AppendRune(*scratch, cp);
        break;
      }
      default: return Error("invalid escape in string");
    }
  }
  return Error("unterminated string");
}

base::Status JsonReader::ReadString(std::string_view* v, std::string* scratch) {
  SkipSpace();
  if (p_ >= end_ || *p_ != '"') return Error("expected a string");
  return ScanString(v, scratch);
}

base::Status JsonReader::ReadString(std::string* v) {
  // A plain text straight into *v, keeping its storage.
  SkipSpace();
  if (p_ < end_ && *p_ == '"') {
    const char* q = internal::PlainRun(p_ + 1, end_);
    if (q < end_ && *q == '"') {
      internal::AssignText(v, std::string_view(p_ + 1, q - p_ - 1));
      p_ = q + 1;
      return base::OkStatus();
    }
  }
  std::string_view sv;
  std::string scratch;
  UNICORV_RETURN_IF_ERROR(ReadString(&sv, &scratch));
  // Equal data pointers mean the text was decoded into scratch, so its storage can be moved
  // instead of copied.
  if (sv.data() == scratch.data()) *v = std::move(scratch);
  else v->assign(sv);
  return base::OkStatus();
}

// Checks the JSON number grammar without converting anything; p_ moves only on success. A leading
// zero ends the integer part, so "012" yields "0" and leaves "12" for the next structural check to
// refuse.
base::Status JsonReader::ScanNumber(std::string_view* text) {
  const char* s = p_;
  const char* q = p_;
  if (q < end_ && *q == '-') ++q;
  if (q >= end_) return Error("invalid number");
  if (*q == '0') {
    ++q;
  } else if (*q >= '1' && *q <= '9') {
    while (q < end_ && *q >= '0' && *q <= '9') ++q;
  } else {
    return Error("invalid number");
  }
  if (q < end_ && *q == '.') {
    ++q;
    if (q >= end_ || *q < '0' || *q > '9') return Error("invalid number");
    while (q < end_ && *q >= '0' && *q <= '9') ++q;
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (q >= end_ || *q < '0' || *q > '9') return Error("invalid number");
    while (q < end_ && *q >= '0' && *q <= '9') ++q;
  }
  *text = std::string_view(s, q - s);
  p_ = q;
  return base::OkStatus();
}

base::Status JsonReader::ReadNumber(std::string_view* text) {
  SkipSpace();
  return ScanNumber(text);
}

base::Status JsonReader::ReadInt64(int64_t* v) {
  std::string_view t;
  const char* save = (SkipSpace(), p_);
  UNICORV_RETURN_IF_ERROR(ScanNumber(&t));
  auto r = std::from_chars(t.data(), t.data() + t.size(), *v);
  // The whole token must be consumed: for "1.0" or "1e3" from_chars stops after the 1, so both are
  // refused although their value is integral. 9223372036854775808 fails through r.ec instead.
  // Restoring p_ makes the error offset point at the number's start.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    p_ = save;
    return Error("number is not a 64-bit integer");
  }
  return base::OkStatus();
}

base::Status JsonReader::ReadUint64(uint64_t* v) {
  std::string_view t;
  const char* save = (SkipSpace(), p_);
  UNICORV_RETURN_IF_ERROR(ScanNumber(&t));
  // For an unsigned type from_chars accepts no minus sign, so "-1" fails here, and so does "-0".
  auto r = std::from_chars(t.data(), t.data() + t.size(), *v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    p_ = save;
    return Error("number is not an unsigned 64-bit integer");
  }
  return base::OkStatus();
}

namespace {

// Whether a decimal number's magnitude is below 1: the power of ten of its
// first significant digit is negative. Only asked of a text that parsed but
// was out of range, so it has a nonzero digit.
bool BelowOne(std::string_view t) {
  // Worked example: in "0.00012e2" the first significant digit is the fourth decimal, so lead is
  // -4, and -4 + 2 = -2 means below 1. For "123e-2" lead is 2 and the sum is 0, so the result is
  // false.
  size_t i = !t.empty() && t[0] == '-' ? 1 : 0;
  int64_t lead = 0;  // the power of ten of the first significant digit
  bool found = false;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    if (found) {
      ++lead;
    } else if (t[i] != '0') {
      found = true;
    }
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    for (int64_t k = 1; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++k) {
      if (!found && t[i] != '0') {
        found = true;
        lead = -k;
      }
    }
  }
  int64_t exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    // Saturated: any exponent past a million decides the side alone.
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) exp = std::min<int64_t>(exp * 10 + (t[i] - '0'), 1000000);
    if (neg) exp = -exp;
  }
  return lead + exp < 0;
}

}  // namespace

bool ParseDecimalDouble(std::string_view t, double* v) {
  // Digits, point, exponent and signs only: the parser also takes the words
  // "inf" and "nan", which are no decimal number.
  if (t.find_first_not_of("0123456789.eE+-") != std::string_view::npos) return false;
  // The syntax accepted here is looser than JSON's: ".5" and "007" parse too. ReadDouble is
  // stricter because ScanNumber has already checked its text.
  auto r = std::from_chars(t.data(), t.data() + t.size(), *v);
  if (r.ptr != t.data() + t.size() || t.empty()) return false;
  if (r.ec == std::errc()) return true;
  // from_chars reports the same error for too large and too small, so BelowOne tells them apart:
  // "1e400" is refused, while "-1e-400" becomes -0.0, keeping its sign.
  if (r.ec != std::errc::result_out_of_range || !BelowOne(t)) return false;
  *v = t[0] == '-' ? -0.0 : 0.0;
  return true;
}

base::Status JsonReader::ReadDouble(double* v) {
  std::string_view t;
  UNICORV_RETURN_IF_ERROR(ReadNumber(&t));
  if (!ParseDecimalDouble(t, v)) return Error("number is out of range");
  return base::OkStatus();
}

base::Status JsonReader::DepthError() const {
  return base::InvalidArgument("json: nesting deeper than " + std::to_string(limits_.max_depth) + " levels");
}

base::Status JsonReader::BeginObject() {
  SkipSpace();
  if (p_ >= end_ || *p_ != '{') return Error("expected an object");
  UNICORV_RETURN_IF_ERROR(Enter());
  ++p_;
  // Lets the first NextMember or TryMember call go without a comma.
  first_ = true;
  return base::OkStatus();
}

// Leaves the cursor just after the colon, ready for the value. *key may point into *scratch, so
// use it before scratch is filled again. When *more is false the closing brace has been consumed
// and *key is not set.
base::Status JsonReader::NextMember(bool* more, std::string_view* key, std::string* scratch) {
  SkipSpace();
  if (p_ >= end_) return Error("unexpected end of input in object");
  if (*p_ == '}') {
    ++p_;
    --depth_;
    // The closed object was itself an entry of its parent, so the parent's next entry needs a
    // comma: in {"a":{},"b":1} this is what makes the comma before "b" expected.
    first_ = false;
    *more = false;
    return base::OkStatus();
  }
  if (!first_) {
    if (*p_ != ',') return Error("expected ',' or '}' after object member");
    ++p_;
    SkipSpace();
  }
  first_ = false;
  // Also refuses a trailing comma: in {"a":1,} the comma is consumed and a '}' stands where the
  // name should be.
  if (p_ >= end_ || *p_ != '"') return Error("expected a member name");
  UNICORV_RETURN_IF_ERROR(ScanString(key, scratch));
  SkipSpace();
  if (p_ >= end_ || *p_ != ':') return Error("expected ':' after member name");
  ++p_;
  *more = true;
  return base::OkStatus();
}

// Tests whether the next member has exactly this name, without decoding it. All scanning is done
// on q, so a false result leaves the reader untouched and NextMember can still be called; that
// covers the closing brace, malformed text and a name spelled with escapes.
bool JsonReader::TryMember(std::string_view name) {
  const char* q = p_;
  while (q < end_ && (*q == ' ' || *q == '\n' || *q == '\r' || *q == '\t')) ++q;
  if (q >= end_) return false;
  if (!first_) {
    if (*q != ',') return false;
    ++q;
    while (q < end_ && (*q == ' ' || *q == '\n' || *q == '\r' || *q == '\t')) ++q;
  }
  size_t n = name.size();
  // The 3 stands for two quotes and the colon, and the length test keeps the index n + 1 in
  // bounds. With "kind", n is 4: the quotes are at q[0] and q[5], and q += 6 lands after the
  // closing one.
  if (static_cast<size_t>(end_ - q) < n + 3 || q[0] != '"' || q[n + 1] != '"') return false;
  // Names are short: a plain loop beats a library call here.
  for (size_t i = 0; i < n; ++i) {
    if (q[1 + i] != name[i]) return false;
  }
  q += n + 2;
  while (q < end_ && (*q == ' ' || *q == '\n' || *q == '\r' || *q == '\t')) ++q;
  if (q >= end_ || *q != ':') return false;
  p_ = q + 1;
  first_ = false;
  return true;
}

base::Status JsonReader::BeginArray() {
  SkipSpace();
  if (p_ >= end_ || *p_ != '[') return Error("expected an array");
  UNICORV_RETURN_IF_ERROR(Enter());
  ++p_;
  first_ = true;
  return base::OkStatus();
}

// Leaves the cursor before the element, which the caller then reads. In "[1,]" the comma is taken
// and *more is true, so it is the read of the element that fails on the ']'.
base::Status JsonReader::NextElement(bool* more) {
  SkipSpace();
  if (p_ >= end_) return Error("unexpected end of input in array");
  if (*p_ == ']') {
    ++p_;
    --depth_;
    first_ = false;
    *more = false;
    return base::OkStatus();
  }
  if (!first_) {
    if (*p_ != ',') return Error("expected ',' or ']' after array element");
    ++p_;
  }
  first_ = false;
  *more = true;
  return base::OkStatus();
}

bool JsonReader::SkipPlain() {
  // Well-formed values without escapes or non-ASCII texts, nested at most
  // 64 deep, in one pass; anything else is left to the careful Skip, which
  // also reports every error.
  const char* q = p_;
  char open[64];
  size_t depth = 0;
  auto space = [&] {
    while (q < end_ && static_cast<unsigned char>(*q) <= ' ' && (*q == ' ' || *q == '\n' || *q == '\r' || *q == '\t')) ++q;
  };
  auto text = [&] {  // REQUIRES *q == '"'
    q = internal::PlainRun(q + 1, end_);
    if (q >= end_ || *q != '"') return false;
    ++q;
    return true;
  };
  auto word = [&](std::string_view w) {
    if (static_cast<size_t>(end_ - q) < w.size() || std::memcmp(q, w.data(), w.size()) != 0) return false;
    q += w.size();
    return true;
  };
  for (;;) {
    // A value.
    space();
    if (q >= end_) return false;
    switch (*q) {
      case '{':
      case '[': {
        // Depth counts the containers already open in the reader plus those opened here, since
        // depth_ itself is not changed in this pass. Reaching either bound is no error yet; Skip
        // starts again and decides.
        if (depth == sizeof open || depth_ + depth + 1 > limits_.max_depth) return false;
        const char c = *q++;
        space();
        // An empty container is a finished value: it is never pushed, and control goes straight to
        // the closing loop.
        if (q < end_ && *q == (c == '{' ? '}' : ']')) {
          ++q;
          break;
        }
        open[depth++] = c;
        if (c == '[') continue;
        // The first member's name.
        if (q >= end_ || *q != '"' || !text()) return false;
        space();
        if (q >= end_ || *q != ':') return false;
        ++q;
        continue;
      }
      case '"':
        if (!text()) return false;
        break;
      case 't':
        if (!word("true")) return false;
        break;
      case 'f':
        if (!word("false")) return false;
        break;
      case 'n':
        if (!word("null")) return false;
        break;
      default: {
        std::string_view num;
        // ScanNumber works on p_, so the cursor is lent to it and put back. p_ must not stay
        // moved, because a later false return promises Skip the value's start.
        const char* save = p_;
        p_ = q;
        bool ok = ScanNumber(&num).ok();
        q = p_;
        p_ = save;
        if (!ok) return false;
        break;
      }
    }
    // A value ended: close containers until one has a further entry.
    for (;;) {
      if (depth == 0) {
        p_ = q;
        first_ = false;
        return true;
      }
      space();
      if (q >= end_) return false;
      const char c = open[depth - 1];
      if (*q == (c == '{' ? '}' : ']')) {
        ++q;
        --depth;
        continue;
      }
      if (*q != ',') return false;
      ++q;
      // In an object the next name and colon are consumed here, so the outer loop starts at a
      // value for both kinds of container.
      if (c == '{') {
        space();
        if (q >= end_ || *q != '"' || !text()) return false;
        space();
        if (q >= end_ || *q != ':') return false;
        ++q;
      }
      break;
    }
  }
}

base::Status JsonReader::Skip() {
  // A false result has not moved the cursor, so the slower pass reads the same value from its
  // beginning.
  if (SkipPlain()) return base::OkStatus();
  // Iterative, with the open containers kept as '{' or '[' in a small stack.
  std::string scratch;
  std::string open;
  std::string_view sv;
  for (;;) {
    JsonToken t = Peek();
    switch (t) {
      // Literal, ScanNumber and ScanString skip no white space, so these cases rely on Peek having
      // left p_ on the token.
      case JsonToken::kNull: UNICORV_RETURN_IF_ERROR(Literal("null")); break;
      case JsonToken::kBool: { bool b; UNICORV_RETURN_IF_ERROR(ReadBool(&b)); break; }
      case JsonToken::kNumber: UNICORV_RETURN_IF_ERROR(ScanNumber(&sv)); break;
      case JsonToken::kString: UNICORV_RETURN_IF_ERROR(ScanString(&sv, &scratch)); break;
      case JsonToken::kObject: {
        UNICORV_RETURN_IF_ERROR(BeginObject());
        open.push_back('{');
        bool more;
        UNICORV_RETURN_IF_ERROR(NextMember(&more, &sv, &scratch));
        if (more) continue;
        open.pop_back();
        break;
      }
      case JsonToken::kArray: {
        UNICORV_RETURN_IF_ERROR(BeginArray());
        open.push_back('[');
        bool more;
        UNICORV_RETURN_IF_ERROR(NextElement(&more));
        if (more) continue;
        open.pop_back();
        break;
      }
      case JsonToken::kEnd: return Error("unexpected end of input");
      default: return Error("invalid character");
    }
    // A value ended: close containers until one has a further entry.
    bool next = false;
    // For [{"a":1}] the end of 1 closes the object, then the array, and the stack is empty: the
    // whole value has been skipped. Had either container another entry, the outer loop would go on
    // with that entry's value.
    while (!open.empty() && !next) {
      bool more;
      if (open.back() == '{') {
        UNICORV_RETURN_IF_ERROR(NextMember(&more, &sv, &scratch));
      } else {
        UNICORV_RETURN_IF_ERROR(NextElement(&more));
      }
      if (more) next = true;
      else open.pop_back();
    }
    if (!next) {
      first_ = false;
      return base::OkStatus();
    }
  }
}

// The view covers the value's exact input bytes, escapes undecoded and without surrounding white
// space, and is valid only as long as the input buffer.
base::Status JsonReader::Capture(std::string_view* raw) {
  SkipSpace();
  const char* s = p_;
  UNICORV_RETURN_IF_ERROR(Skip());
  *raw = std::string_view(s, p_ - s);
  return base::OkStatus();
}

base::Status JsonReader::ExpectEnd() {
  SkipSpace();
  // Trailing white space is accepted; a second value, as in "1 2", is not.
  if (p_ != end_) return Error("invalid character after top-level value");
  return base::OkStatus();
}

}  // namespace unicorv::machinery::reflect
