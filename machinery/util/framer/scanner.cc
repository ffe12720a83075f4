/*
 * Finds frame boundaries in the bytes a stream has delivered so far, without copying them. A frame
 * that is not complete stays in the caller's buffer, and the JSON scanner remembers how far it
 * looked, so the next call goes on from there. Both scanners report a frame above the maximum once
 * and then use up its remaining bytes call by call. JSON values are first delimited by brackets
 * and quotes, and only then checked by RapidJSON.
 */
#include "machinery/util/framer/scanner.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <string>

#include "fmt/format.h"
#include "machinery/util/framer/io.h"

namespace unicorv::machinery::util::framer {

namespace {

// The iterative parser keeps its nesting off the call stack, so a deep value cannot exhaust it.
// RapidJSON takes a NUL for the end of its input, so the scalar 1, NUL, x would pass as 1; a NUL
// is therefore refused first.
base::Status CheckJSONValue(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    return base::InvalidArgument("invalid character '\\x00' in JSON value");
  }
  rapidjson::BaseReaderHandler<> handler;
  rapidjson::Reader reader;
  rapidjson::MemoryStream ms(value.data(), value.size());
  rapidjson::ParseResult ok = reader.Parse<rapidjson::kParseIterativeFlag>(ms, handler);
  if (!ok) {
    return base::InvalidArgument(fmt::format("invalid JSON value at offset {}: {}", ok.Offset(),
                                             rapidjson::GetParseError_En(ok.Code())));
  }
  return base::OkStatus();
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where a scalar (a number, true, false, null) ends.
bool EndsJSONScalar(char c) {
  return IsJSONSpace(c) || c == ',' || c == ':' || c == '{' || c == '}' || c == '[' || c == ']' || c == '"';
}

constexpr size_t kNone = std::string_view::npos;

// Offsets are into the data of the current call; the bytes a call uses are
// taken off them, as the caller drops those bytes.
class JSONFrameScanner final : public FrameScanner {
 public:
  explicit JSONFrameScanner(size_t max) : max_(max) {}

  Scan Next(std::string_view data, bool ended) override {
    Scan s;
    // kNone means that no value has begun. Otherwise start_ and pos_ still hold from the last
    // call, as the caller kept the unused bytes and only added to them.
    if (start_ == kNone) {
      size_t i = 0;
      while (i < data.size() && IsJSONSpace(data[i])) ++i;
      if (i == data.size()) {
        s.used = i;
        if (ended) s.status = Eof();
        return s;
      }
      char first = data[i];
      if (first == ',' || first == ':' || first == '}' || first == ']') {
        s.used = i + 1;
        s.status = base::InvalidArgument(fmt::format("invalid character '{}' looking for beginning of value", first));
        return s;
      }
      start_ = pos_ = i;
      // Anything else counts as a scalar, even a stray letter; CheckJSONValue refuses it once its
      // end is known.
      scalar_ = !(first == '{' || first == '[' || first == '"');
    }
    size_t end = scalar_ ? ScanScalar(data, ended) : ScanNested(data);
    // For a value still open this is the length so far, so it can be found too long before its end
    // arrives.
    size_t len = (end == kNone ? pos_ : end) - start_;
    if (skipping_ && end != kNone) {
      // The rest of a frame reported too long is over: on to the next one.
      Reset();
      // skipping_ is now false, so the inner call does not come here again. It saw the data from
      // `end` on, so its offsets are moved by that much.
      Scan next = Next(data.substr(end), ended);
      next.used += end;
      next.begin += end;
      return next;
    }
    if (skipping_ || len > max_) {
      s.too_long = !skipping_;
      skipping_ = end == kNone;
      if (end == kNone) {
        s.used = pos_;
        // The bytes go but the value is still open: start_ becomes 0, not kNone, so the next call
        // goes on inside it, with depth and string state kept.
        start_ = pos_ = 0;
        if (ended) s.status = UnexpectedEof();
      } else {
        s.used = end;
        Reset();
      }
      return s;
    }
    if (end == kNone) {
      if (ended) s.status = UnexpectedEof();
      return s;
    }
    std::string_view value = data.substr(start_, len);
    s.status = CheckJSONValue(value);
    s.frame = s.status.ok();
    s.begin = start_;
    s.size = len;
    s.used = end;
    Reset();
    return s;
  }

 private:
  void Reset() {
    start_ = kNone;
    pos_ = 0;
    depth_ = 0;
    in_string_ = escaped_ = skipping_ = false;
  }

  // The end of a string, object or array (just past it), or kNone.
  size_t ScanNested(std::string_view data) {
    while (pos_ < data.size()) {
      char c = data[pos_++];
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
          if (depth_ == 0) return pos_;
        }
        continue;
      }
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ <= 0) {
        return pos_;  // a mismatched close fails the value's check
      }
    }
    return kNone;
  }

  // A scalar has no closing byte: "12" may yet become "123". Its end is known only from the byte
  // after it, which is left for the next value, or from the end of the stream.
  size_t ScanScalar(std::string_view data, bool ended) {
    while (pos_ < data.size()) {
      if (EndsJSONScalar(data[pos_])) return pos_;
      ++pos_;
    }
    return ended ? pos_ : kNone;
  }

  const size_t max_;
  size_t start_ = kNone;  // where the current value begins
  size_t pos_ = 0;        // how far it was scanned
  int64_t depth_ = 0;
  bool in_string_ = false, escaped_ = false, scalar_ = false;
  bool skipping_ = false;  // inside a value already reported too long
};

class LengthDelimitedFrameScanner final : public FrameScanner {
 public:
  explicit LengthDelimitedFrameScanner(size_t max) : max_(max) {}

  Scan Next(std::string_view data, bool ended) override {
    Scan s;
    if (skip_ > 0) {
      s.used = static_cast<size_t>(std::min<uint64_t>(skip_, data.size()));
      skip_ -= s.used;
      if (skip_ > 0 && ended) s.status = UnexpectedEof();
      return s;
    }
    if (data.size() < 4) {
      if (ended) s.status = data.empty() ? Eof() : UnexpectedEof();
      return s;
    }
    // Goes through unsigned char, as a negative char would widen to a huge number.
    auto b = [&](size_t i) { return uint64_t{static_cast<unsigned char>(data[i])}; };
    uint64_t len = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    size_t avail = data.size() - 4;
    // Decided from the header alone. With max_ 8, a length of 9 and 4 body bytes here, used is 8
    // and skip_ becomes 5.
    if (len > max_) {
      s.too_long = true;
      size_t n = static_cast<size_t>(std::min<uint64_t>(len, avail));
      s.used = 4 + n;
      skip_ = len - n;
      return s;
    }
    if (avail < len) {
      if (ended) s.status = UnexpectedEof();
      return s;
    }
    s.frame = true;
    s.begin = 4;
    s.size = static_cast<size_t>(len);
    s.used = 4 + s.size;
    return s;
  }

 private:
  const size_t max_;
  uint64_t skip_ = 0;  // the rest of a frame reported too long
};

}  // namespace

std::unique_ptr<FrameScanner> NewJSONFrameScanner(size_t max_frame) {
  return std::make_unique<JSONFrameScanner>(max_frame);
}
std::unique_ptr<FrameScanner> NewLengthDelimitedFrameScanner(size_t max_frame) {
  return std::make_unique<LengthDelimitedFrameScanner>(max_frame);
}

}  // namespace unicorv::machinery::util::framer
