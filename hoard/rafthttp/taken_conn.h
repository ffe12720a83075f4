// A request a handler read and answers on the connection it took over: the
// body straight off the socket, each read under its own deadline, and one
// HTTP/1.1 answer after which the connection closes. For bodies too large
// to hold (a database snapshot).
//
// Thread safety: one user at a time; the connection may be closed from
// another thread, which fails a blocked read at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/http/http.h"
#include "hoard/pkg/ioutil/ioutil.h"

namespace unicorv::hoard::rafthttp {

namespace ioutil = pkg::ioutil;

// "rafthttp: malformed chunked body".
inline constexpr base::ErrorKind kErrBadChunk{base::Code::kInvalidArgument, "rafthttp: malformed chunked body"};

// The body of a request whose header is in: exactly `length` bytes, or, with
// no length, a chunked body (extensions and trailers skipped). Read returns
// 0 at the body's end and ErrShortRead when the connection ends before it;
// a read that waits longer than the connection's read time-out fails with
// DeadlineExceeded.
class TakenBodyReader final : public ioutil::Reader {
 public:
  TakenBodyReader(base::http::HijackedConn& c, std::optional<uint64_t> length) : c_(c), left_(length) {}
  base::Result<size_t> Read(void* p, size_t n) override;

 private:
  base::Result<size_t> Raw(char* p, size_t n);
  base::Result<std::string> Line();
  base::Status NextChunk();

  base::http::HijackedConn& c_;
  std::optional<uint64_t> left_;  // length mode: bytes still to come
  std::string buf_;               // chunked mode: bytes read ahead
  size_t pos_ = 0;
  uint64_t chunk_left_ = 0;
  bool after_data_ = false;  // a chunk's data ended; its CRLF comes next
  bool done_ = false;
};

// Answers once on the taken connection ("Connection: close"); streams and
// a second answer are refused.
class TakenConnWriter final : public base::http::ResponseWriter {
 public:
  explicit TakenConnWriter(base::http::HijackedConn& c) : c_(c) {}
  base::Status Send(base::http::Response res) override;
  base::Status StartStream(int, base::http::bh::fields) override;
  base::Status WriteChunk(std::string_view) override;
  bool Started() const override { return sent_; }

 private:
  base::http::HijackedConn& c_;
  bool sent_ = false;
};

}  // namespace unicorv::hoard::rafthttp
