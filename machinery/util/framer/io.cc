/*
 * Tells the stream conditions apart by kind and implements ReadFull and StringReader. ReadFull
 * simply goes on after a short read, but one with no bytes and no error ends it with NoProgress,
 * so a stalled source cannot hold it in a loop.
 */
#include "machinery/util/framer/io.h"

#include <algorithm>
#include <cstring>

namespace unicorv::machinery::util::framer {

bool IsEof(const base::Status& s) { return base::Is(s, kEof); }
bool IsUnexpectedEof(const base::Status& s) { return base::Is(s, kUnexpectedEof); }
bool IsShortBuffer(const base::Status& s) { return base::Is(s, kShortBuffer); }

base::Status NoProgress() { return base::Internal("reader returned no bytes and no error"); }

IoResult ReadFull(Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    IoResult res = r.Read(buf.subspan(got));
    got += res.n;
    if (!res.status.ok()) {
      // A read that fills the buffer is a success even when an error came with its bytes.
      if (got == buf.size()) return {got, {}};
      if (IsEof(res.status)) return {got, got == 0 ? Eof() : UnexpectedEof()};
      return {got, res.status};
    }
    if (res.n == 0 && got < buf.size()) return {got, NoProgress()};
  }
  return {got, {}};
}

IoResult StringReader::Read(std::span<char> buf) {
  if (closed_) return {0, base::FailedPrecondition("read from closed stream")};
  // The end is tested before the empty buffer, so an empty read at the end still gives Eof().
  if (pos_ >= data_.size()) return {0, Eof()};
  if (buf.empty()) return {0, {}};
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

}  // namespace unicorv::machinery::util::framer
