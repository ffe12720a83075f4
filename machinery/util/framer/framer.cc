/*
 * Splits a byte stream into frames, either behind a four-byte length or as a run of JSON values,
 * and writes the length-delimited kind. Both readers can spread one frame over several Read calls:
 * they report ShortBuffer while part of it is left and succeed with the last piece. This position
 * is kept between calls without a lock, so concurrent calls on one object need outside locking.
 * The readers own the stream they wrap; the writer borrows its Writer, which must outlive it.
 */
#include "machinery/util/framer/framer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "fmt/format.h"
#include "machinery/util/framer/scanner.h"

namespace unicorv::machinery::util::framer {
namespace {

// Sends the header and the body as two separate writes. If either fails or falls short, the stream
// may end inside a frame and a reader would take later bytes for the wrong thing, so broken_ makes
// every following Write fail without touching w_.
class LengthDelimitedFrameWriter : public Writer {
 public:
  explicit LengthDelimitedFrameWriter(Writer* w) : w_(w) {}

  IoResult Write(std::string_view data) override {
    if (!broken_.ok()) return {0, broken_};
    // Checked before any byte goes out, so a refused frame leaves the stream intact and later
    // writes still work.
    if (data.size() > kMaxLengthDelimitedFrame) {
      return {0, base::InvalidArgument(fmt::format(
                     "frame of {} bytes does not fit a length-delimited header", data.size()))};
    }
    uint32_t len = static_cast<uint32_t>(data.size());
    // Most significant byte first: a length of 258 is sent as 0, 0, 1, 2.
    h_[0] = static_cast<char>(len >> 24);
    h_[1] = static_cast<char>(len >> 16);
    h_[2] = static_cast<char>(len >> 8);
    h_[3] = static_cast<char>(len);
    IoResult hr = w_->Write(std::string_view(h_, 4));
    if (!hr.status.ok()) return Break({0, hr.status});
    if (hr.n < 4) return Break({0, ShortWrite()});
    IoResult br = w_->Write(data);
    if (br.status.ok() && br.n < data.size()) br.status = ShortWrite();
    // The returned count covers body bytes only; the four header bytes are not included.
    if (!br.status.ok()) return Break(br);
    return br;
  }

 private:
  // The failing call returns the original status; the added context is seen only by later calls.
  IoResult Break(IoResult r) {
    broken_ = r.status.WithContext("frame stream broken by an earlier failed write");
    return r;
  }

  Writer* w_;
  char h_[4] = {};
  base::Status broken_;
};

// remaining_ counts the bytes of the current frame not yet read, and a new header is read only
// once it reaches 0. A 10-byte frame read with a 4-byte buffer arrives as 4, 4 and 2 bytes, the
// first two with ShortBuffer.
class LengthDelimitedFrameReader : public ReadCloser {
 public:
  explicit LengthDelimitedFrameReader(std::unique_ptr<ReadCloser> r) : r_(std::move(r)) {}

  IoResult Read(std::span<char> buf) override {
    if (remaining_ <= 0) {
      unsigned char h[4];
      IoResult hr = ReadFull(*r_, std::span<char>(reinterpret_cast<char*>(h), 4));
      if (!hr.status.ok()) return {0, hr.status};
      // Each byte is widened to 64 bits before the shift, so a first byte of 0x80 or more gives a
      // large positive length, not a negative one.
      remaining_ = (int64_t{h[0]} << 24) | (int64_t{h[1]} << 16) | (int64_t{h[2]} << 8) | int64_t{h[3]};
    }
    size_t amount = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buf.size())));
    IoResult res = ReadFull(*r_, buf.first(amount));
    remaining_ -= static_cast<int64_t>(res.n);
    if (IsShortBuffer(res.status) || remaining_ > 0) return {res.n, ShortBuffer()};
    if (!res.status.ok()) return res;
    return {res.n, {}};
  }

  base::Status Close() override { return r_->Close(); }

 private:
  std::unique_ptr<ReadCloser> r_;
  int64_t remaining_ = 0;
};

// Reads ahead into in_, copies one value at a time into remaining_ and delivers from there. Bytes
// beyond the current value may therefore already have been taken from r_.
class JSONFrameReader : public ReadCloser {
 public:
  explicit JSONFrameReader(std::unique_ptr<ReadCloser> r) : r_(std::move(r)) {}

  IoResult Read(std::span<char> buf) override {
    // The rest of a partly delivered value must go out before the scanner looks for another.
    if (pending_ < remaining_.size()) return Deliver(buf);
    remaining_.clear();
    pending_ = 0;
    base::Status st = NextValue();
    if (!st.ok()) return {0, st};
    return Deliver(buf);
  }

  base::Status Close() override { return r_->Close(); }

 private:
  IoResult Deliver(std::span<char> buf) {
    size_t left = remaining_.size() - pending_;
    size_t n = std::min(left, buf.size());
    std::memcpy(buf.data(), remaining_.data() + pending_, n);
    pending_ += n;
    if (n < left) return {n, ShortBuffer()};
    remaining_.clear();
    pending_ = 0;
    return {n, {}};
  }

  // Reads until the scanner finds the next value in in_, the one scanner
  // the non-blocking readers use.
  base::Status NextValue() {
    for (;;) {
      Scan sc = scanner_->Next(std::string_view(in_).substr(pos_), ended_);
      if (sc.frame) {
        remaining_ = in_.substr(pos_ + sc.begin, sc.size);
        // Advances by what the scanner consumed, which is separate from the begin and size that
        // cut out the value.
        pos_ += sc.used;
        return base::OkStatus();
      }
      pos_ += sc.used;
      if (!sc.status.ok()) return sc.status;
      // The scanner consumed input without finding a value, so what follows in in_ is scanned
      // before more is read.
      if (sc.used > 0) continue;
      if (!read_error_.ok()) return read_error_;
      // Used bytes are dropped only when more input is needed, so several values from one chunk
      // are served without shifting the buffer each time.
      in_.erase(0, pos_);
      pos_ = 0;
      char chunk[4096];
      IoResult r = r_->Read(chunk);
      // Without this, a reader that keeps returning nothing and no error would hold the loop
      // forever.
      if (r.n == 0 && r.status.ok()) return NoProgress();
      in_.append(chunk, r.n);
      if (IsEof(r.status)) {
        // The end is not reported here: the scanner first gets another look at the leftover bytes,
        // now knowing that no more will come.
        ended_ = true;
      } else if (!r.status.ok()) {
        read_error_ = r.status;  // reported once what arrived is used
        if (r.n == 0) return read_error_;
      }
    }
  }

  std::unique_ptr<ReadCloser> r_;
  std::unique_ptr<FrameScanner> scanner_ = NewJSONFrameScanner(std::numeric_limits<size_t>::max());
  std::string in_;  // bytes read ahead from r_
  size_t pos_ = 0;
  bool ended_ = false;
  base::Status read_error_;  // the reader's error, reported once in_ is used up
  std::string remaining_;    // the current value
  size_t pending_ = 0;       // bytes of remaining_ already delivered
};

}  // namespace

std::unique_ptr<Writer> NewLengthDelimitedFrameWriter(Writer* w) {
  return std::make_unique<LengthDelimitedFrameWriter>(w);
}
std::unique_ptr<ReadCloser> NewLengthDelimitedFrameReader(std::unique_ptr<ReadCloser> r) {
  return std::make_unique<LengthDelimitedFrameReader>(std::move(r));
}
std::unique_ptr<ReadCloser> NewJSONFrameReader(std::unique_ptr<ReadCloser> r) {
  return std::make_unique<JSONFrameReader>(std::move(r));
}

}  // namespace unicorv::machinery::util::framer
