// The engine's stream formats: the 8-byte framed stdout/stderr stream of
// logs, attach and exec, and the sequence of JSON objects a pull answers.
//
// Thread safety: one object per stream, used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "machinery/util/framer/json_objects.h"
#include "pkg/corvlet/devedaruza/libdocker/client.h"

namespace unicorv::pkg::corvlet::devedaruza::libdocker {

// Frames: byte 0 the stream (0 and 1 standard output, 2 standard error),
// bytes 4 to 7 the payload's length, big-endian; payload bytes go to their
// stream's sink as they arrive (null sinks discard). Bytes may arrive in any pieces;
// a stream that ends inside a frame is no error.
class FrameDemuxer {
 public:
  FrameDemuxer(ByteSink* out, ByteSink* err) : out_(out), err_(err) {}
  // "Unrecognized input header: %d" for another stream byte; a sink's error.
  base::Status Feed(std::string_view data);

 private:
  ByteSink* out_;
  ByteSink* err_;
  std::string header_;
  uint64_t left_ = 0;   // payload bytes still to come
  int stream_ = 0;
};

// The sequence of JSON objects a pull answers.
using ::unicorv::machinery::util::framer::JsonObjectSplitter;

}  // namespace unicorv::pkg::corvlet::devedaruza::libdocker
