// Streaming JSON writer and pull reader under the generic codecs and the
// leaves' own JSON forms.
//
// The writer appends compact JSON to a string: member and element commas are
// placed by the writer, texts are escaped the object model's way (", \, the
// control characters, invalid UTF-8 as \ufffd, U+2028 and U+2029 always, and
// <, > and & as \u003c, \u003e, \u0026 unless html escaping is off).
//
// The reader pulls one token at a time from a byte range, with a nesting
// limit; skipping a value is iterative. Numbers are handed out as their exact
// text or parsed to the exact destination width, never through a double
// unless the destination is floating point.
//
// Thread safety: one writer or reader per thread; neither is shared.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::machinery::reflect {

// The double nearest a number written in decimal (JSON's form: optional
// "-", digits, optional fraction and exponent): false for other text and
// for a magnitude beyond the largest double. A magnitude below the smallest
// double reads as the zero of its sign, the double nearest to it.
bool ParseDecimalDouble(std::string_view text, double* v);

class JsonWriter {
 public:
  explicit JsonWriter(std::string* out, bool escape_html = true)
      : out_(out), escape_html_(escape_html) {}

  void Null() { Sep(); out_->append("null", 4); }
  void Bool(bool b) { Sep(); b ? out_->append("true", 4) : out_->append("false", 5); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Fails (writes nothing) for NaN and infinities, which JSON cannot hold.
  base::Status Double(double v, bool single_precision = false);
  void String(std::string_view s) { Sep(); AppendQuoted(s); }
  // Text already in JSON form (one complete value).
  void Raw(std::string_view json) { Sep(); out_->append(json); }
  void BeginObject() { Sep(); out_->push_back('{'); comma_ = false; }
  void Key(std::string_view k) {
    if (comma_) out_->push_back(',');
    AppendQuoted(k);
    out_->push_back(':');
    comma_ = false;
  }
  // A member's prepared `,"name":` text; the comma is left out where none
  // is due.
  void PreparedKey(std::string_view comma_key) {
    if (comma_) out_->append(comma_key.data(), comma_key.size());
    else out_->append(comma_key.data() + 1, comma_key.size() - 1);
    comma_ = false;
  }
  // A member name that needs no escaping, written as is, with its
  // separator, in one append.
  void PlainKey(std::string_view k) {
    char buf[96];
    if (k.size() + 4 > sizeof buf) {
      if (comma_) out_->push_back(',');
      out_->push_back('"');
      out_->append(k);
      out_->append("\":", 2);
    } else {
      size_t n = 0;
      if (comma_) buf[n++] = ',';
      buf[n++] = '"';
      std::memcpy(buf + n, k.data(), k.size());
      n += k.size();
      buf[n++] = '"';
      buf[n++] = ':';
      out_->append(buf, n);
    }
    comma_ = false;
  }
  void EndObject() { out_->push_back('}'); comma_ = true; }
  void BeginArray() { Sep(); out_->push_back('['); comma_ = false; }
  void EndArray() { out_->push_back(']'); comma_ = true; }

  std::string* out() { return out_; }
  bool escape_html() const { return escape_html_; }

 private:
  void Sep() {
    if (comma_) out_->push_back(',');
    comma_ = true;
  }
  void AppendQuoted(std::string_view s);

  std::string* out_;
  bool escape_html_;
  bool comma_ = false;
};

// Appends `s` as a quoted JSON text.
void AppendJsonString(std::string* out, std::string_view s, bool escape_html = true);
// Go-compatible shortest text of a floating-point number (1e-07 -> 1e-7;
// exponent form below 1e-6 and from 1e21 on).
std::string FormatJsonDouble(double v, bool single_precision = false);

enum class JsonToken : uint8_t { kNull, kBool, kNumber, kString, kObject, kArray, kEnd, kInvalid };

struct JsonLimits {
  size_t max_depth = 1000;          // nested objects and arrays
  size_t max_bytes = 128u << 20;    // whole input
};

class JsonReader {
 public:
  JsonReader(std::string_view in, JsonLimits limits = {}) : p_(in.data()), end_(in.data() + in.size()), begin_(in.data()), limits_(limits) {}

  // Checks the size limit; call once before reading.
  base::Status CheckSize() const;

  // The kind of the next value (skipping white space); kEnd at the end.
  JsonToken Peek() {
    SkipSpace();
    if (p_ >= end_) return JsonToken::kEnd;
    switch (*p_) {
      case 'n': return JsonToken::kNull;
      case 't': case 'f': return JsonToken::kBool;
      case '"': return JsonToken::kString;
      case '{': return JsonToken::kObject;
      case '[': return JsonToken::kArray;
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': return JsonToken::kNumber;
      default: return JsonToken::kInvalid;
    }
  }

  base::Status ReadNull();
  base::Status ReadBool(bool* v);
  // A text; `*v` points into the input when the text has no escapes, else
  // into `*scratch`.
  base::Status ReadString(std::string_view* v, std::string* scratch);
  base::Status ReadString(std::string* v);
  // The exact text of a number.
  base::Status ReadNumber(std::string_view* text);
  base::Status ReadInt64(int64_t* v);
  base::Status ReadUint64(uint64_t* v);
  base::Status ReadDouble(double* v);

  // Objects: BeginObject, then NextMember until it sets *more to false.
  base::Status BeginObject();
  base::Status NextMember(bool* more, std::string_view* key, std::string* scratch);
  // Where the next member's name is exactly `name` (no escapes), consumes
  // the separator, the name and the colon and returns true; otherwise
  // consumes nothing. A fast path before NextMember.
  bool TryMember(std::string_view name);
  // Arrays: BeginArray, then NextElement until it sets *more to false.
  base::Status BeginArray();
  base::Status NextElement(bool* more);

  // Skips one whole value (iteratively, within the depth limit).
  base::Status Skip();
  // Skips one whole value and returns its bytes.
  base::Status Capture(std::string_view* raw);
  // After the value: only white space may remain.
  base::Status ExpectEnd();

  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  // A position to come back to (for a caller that reads ahead and must
  // report or retry from where it started).
  const char* mark() const { return p_; }
  void rewind(const char* mark) { p_ = mark; }
  size_t depth() const { return depth_; }
  base::Status Error(std::string_view what) const;
  // "cannot unmarshal <found> into <where> of type <type>".
  base::Status TypeError(std::string_view where, std::string_view type);

 private:
  friend struct JsonReaderFast;  // the generic decoder's inline fast paths
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  base::Status Enter() {
    if (++depth_ > limits_.max_depth) return DepthError();
    return base::OkStatus();
  }
  base::Status DepthError() const;
  base::Status ScanString(std::string_view* v, std::string* scratch);
  // Skip's one-pass form for plain input; false (nothing consumed) where
  // the careful form must look.
  bool SkipPlain();
  base::Status ScanNumber(std::string_view* text);
  base::Status Literal(std::string_view word);

  const char* p_;
  const char* end_;
  const char* begin_;
  JsonLimits limits_;
  size_t depth_ = 0;
  bool first_ = true;
};

}  // namespace unicorv::machinery::reflect
