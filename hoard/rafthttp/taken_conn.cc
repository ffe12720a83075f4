/*
 * Reads a request body and writes the single answer on a connection taken from the HTTP server.
 * With a known length, Read counts left_ down and takes bytes straight from the connection.
 * Without one, Read alternates between NextChunk, which parses the framing through Line, and Raw,
 * which hands out chunk data. Line reads ahead into buf_, so Raw must drain that buffer before it
 * touches the connection again.
 */
#include "hoard/rafthttp/taken_conn.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include <boost/beast/http/write.hpp>

namespace unicorv::hoard::rafthttp {
namespace {

// A chunk-size line and each trailer line: no sender needs more.
constexpr size_t kMaxLine = 4096;
constexpr size_t kReadAhead = 64 << 10;

base::Status BadChunk(std::string_view what) { return base::Status(kErrBadChunk, std::string(what)); }

}  // namespace

base::Result<size_t> TakenBodyReader::Raw(char* p, size_t n) {
  // In length mode buf_ stays empty, since only Line fills it, so this branch serves chunked
  // bodies alone.
  if (pos_ < buf_.size()) {
    n = std::min(n, buf_.size() - pos_);
    std::memcpy(p, buf_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  UNICORV_ASSIGN_OR_RETURN(size_t got, c_.Read(p, n));
  // Callers ask only while body bytes are still due, so an end of connection here means a
  // truncated body.
  if (got == 0) return ioutil::ErrShortRead();
  return got;
}

base::Result<std::string> TakenBodyReader::Line() {
  for (;;) {
    size_t eol = buf_.find("\r\n", pos_);
    if (eol != std::string::npos) {
      std::string line = buf_.substr(pos_, eol - pos_);
      pos_ = eol + 2;
      return line;
    }
    if (buf_.size() - pos_ > kMaxLine) return BadChunk("line too long");
    // Drops the consumed prefix but keeps a partial line, so a CRLF split across two reads is
    // still found by the next search.
    buf_.erase(0, pos_);
    pos_ = 0;
    const size_t have = buf_.size();
    buf_.resize(have + kReadAhead);
    auto got = c_.Read(buf_.data() + have, kReadAhead);
    buf_.resize(have + (got.ok() ? *got : 0));
    if (!got.ok()) return got.status();
    if (*got == 0) return ioutil::ErrShortRead();
  }
}

base::Status TakenBodyReader::NextChunk() {
  if (after_data_) {
    UNICORV_ASSIGN_OR_RETURN(std::string end, Line());
    // A chunk declared as 3 but carrying "abcd" leaves "d" before the CRLF and fails here.
    if (!end.empty()) return BadChunk("chunk longer than its size");
    after_data_ = false;
  }
  UNICORV_ASSIGN_OR_RETURN(std::string line, Line());
  std::string_view size(line);
  size = size.substr(0, size.find(';'));
  while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.remove_suffix(1);
  // Sixteen hex digits fill exactly 64 bits, so v below cannot overflow. "1a;x=y" is cut to "1a"
  // and gives 1 * 16 + 10 = 26.
  if (size.empty() || size.size() > 16) return BadChunk("bad chunk size");
  uint64_t v = 0;
  for (char ch : size) {
    int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
    if (d < 0) return BadChunk("bad chunk size");
    v = v * 16 + static_cast<uint64_t>(d);
  }
  if (v > 0) {
    chunk_left_ = v;
    return base::OkStatus();
  }
  // The last chunk: trailers up to an empty line.
  for (int lines = 0;; ++lines) {
    if (lines > 64) return BadChunk("too many trailers");
    UNICORV_ASSIGN_OR_RETURN(std::string trailer, Line());
    if (trailer.empty()) break;
  }
  done_ = true;
  return base::OkStatus();
}

base::Result<size_t> TakenBodyReader::Read(void* p, size_t n) {
  if (n == 0) return 0;
  char* out = static_cast<char*>(p);
  if (left_) {
    if (*left_ == 0) return 0;
    UNICORV_ASSIGN_OR_RETURN(size_t got, Raw(out, static_cast<size_t>(std::min<uint64_t>(n, *left_))));
    *left_ -= got;
    return got;
  }
  // NextChunk sets chunk_left_, sets done_ or fails, so the loop ends.
  while (chunk_left_ == 0) {
    if (done_) return 0;
    UNICORV_RETURN_IF_ERROR(NextChunk());
  }
  UNICORV_ASSIGN_OR_RETURN(size_t got, Raw(out, static_cast<size_t>(std::min<uint64_t>(n, chunk_left_))));
  chunk_left_ -= got;
  if (chunk_left_ == 0) after_data_ = true;
  return got;
}

base::Status TakenConnWriter::Send(base::http::Response res) {
  if (sent_) return base::FailedPrecondition("http: answer already sent");
  // Set before the write, so an answer that failed halfway is not followed by another.
  sent_ = true;
  res.version(11);
  res.set(base::http::bh::field::connection, "close");
  res.prepare_payload();
  std::ostringstream text;
  text << res;
  return c_.Write(text.str());
}

base::Status TakenConnWriter::StartStream(int, base::http::bh::fields) {
  return base::FailedPrecondition("http: a taken connection answers whole");
}

base::Status TakenConnWriter::WriteChunk(std::string_view) {
  return base::FailedPrecondition("http: a taken connection answers whole");
}

}  // namespace unicorv::hoard::rafthttp
