// Frame scanners: the non-blocking side of the frame readers (framer.h).
// A scanner looks at the bytes of a stream that have arrived so far and says
// where the next whole frame is, or that more bytes are needed, so a reader
// that is told when bytes arrive never waits for them.
//
// The frames are the blocking readers' own: a JSON value each, as
// NewJSONFrameReader splits them (with the same errors), or a
// length-delimited body. A frame longer than `max_frame` is reported once,
// as soon as that is known, and its rest is then skipped as it arrives, so
// the caller never holds more than `max_frame` bytes of one.
//
// Thread safety: a scanner belongs to one stream and one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/status.h"

namespace unicorv::machinery::util::framer {

struct Scan {
  // OK: a frame (`frame`) or more bytes needed. Otherwise Eof() at the end
  // between frames, UnexpectedEof() at an end inside one, or the frame's
  // error (malformed JSON).
  base::Status status;
  bool frame = false;      // data.substr(begin, size) is one whole frame
  bool too_long = false;   // a frame longer than the maximum begins: skipped
  size_t begin = 0, size = 0;
  size_t used = 0;  // bytes at the front of data done with, the frame's included
};

class FrameScanner {
 public:
  virtual ~FrameScanner() = default;
  // `data`: the stream's bytes not yet used, the ones given last time (less
  // what they used) followed by any new ones; `ended`: no more will come.
  // The caller drops the `used` bytes before the next call, after it has
  // taken the frame.
  virtual Scan Next(std::string_view data, bool ended) = 0;
};

std::unique_ptr<FrameScanner> NewJSONFrameScanner(size_t max_frame);
std::unique_ptr<FrameScanner> NewLengthDelimitedFrameScanner(size_t max_frame);

}  // namespace unicorv::machinery::util::framer
