// Byte streams as the stream codecs and watch decoders see them: a reader, a
// closable reader and a writer, each answering with a count and a status, and
// the four stream conditions that the framers report.
//
// A Read may deliver bytes and an error together (a short buffer, a stream that
// ended after some bytes); callers look at both. Thread safety: one stream is
// used by one thread at a time, except that Close of a ReadCloser may be called
// from another thread to end a Read in progress.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::machinery::util::framer {

struct IoResult {
  size_t n = 0;
  base::Status status;
};

// The stream conditions, told apart by kind (IsEof and friends).
// The stream ended between items.
inline constexpr base::ErrorKind kEof{base::Code::kOutOfRange, "EOF"};
// The stream ended inside an item.
inline constexpr base::ErrorKind kUnexpectedEof{base::Code::kDataLoss, "unexpected EOF"};
// The caller's buffer is too small.
inline constexpr base::ErrorKind kShortBuffer{base::Code::kResourceExhausted, "short buffer"};
inline constexpr base::ErrorKind kShortWrite{base::Code::kDataLoss, "short write"};
inline const base::Status& Eof() { return base::Sentinel<kEof>(); }
inline const base::Status& UnexpectedEof() { return base::Sentinel<kUnexpectedEof>(); }
inline const base::Status& ShortBuffer() { return base::Sentinel<kShortBuffer>(); }
inline const base::Status& ShortWrite() { return base::Sentinel<kShortWrite>(); }
// A reader that returns nothing and no error would keep its caller reading
// for ever: the readers here fail with this instead.
base::Status NoProgress();
bool IsEof(const base::Status& s);
bool IsUnexpectedEof(const base::Status& s);
bool IsShortBuffer(const base::Status& s);

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. Returns Eof() with n == 0 at the end.
  virtual IoResult Read(std::span<char> buf) = 0;
};

class ReadCloser : public Reader {
 public:
  virtual base::Status Close() = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult Write(std::string_view data) = 0;
};

// Reads until buf is full. Returns the bytes obtained with: OK when full,
// Eof() when nothing was read before the end, UnexpectedEof() when the end came
// after some bytes, or the reader's own error.
IoResult ReadFull(Reader& r, std::span<char> buf);

// In-memory streams for callers that hold whole buffers (and for tests).
class StringReader : public ReadCloser {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  IoResult Read(std::span<char> buf) override;
  base::Status Close() override {
    closed_ = true;
    return base::OkStatus();
  }
  bool closed() const { return closed_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

class StringWriter : public Writer {
 public:
  IoResult Write(std::string_view data) override {
    out_.append(data);
    return {data.size(), {}};
  }
  const std::string& str() const { return out_; }
  void clear() { out_.clear(); }

 private:
  std::string out_;
};

}  // namespace unicorv::machinery::util::framer
