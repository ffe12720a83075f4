// Frame readers and writers for object streams (watch responses and the like).
//
// Length-delimited frames: a 4-byte unsigned big-endian length, then that many
// bytes. JSON frames: one JSON value after another, separated only by white
// space. A frame reader hands one frame to the caller per sequence of Read
// calls and answers ShortBuffer() while the caller's buffer holds only part of
// the frame; a frame writer makes exactly one frame per Write call.
//
// Thread safety: a reader or writer belongs to one stream and one thread at a
// time; Close may come from another thread to end a Read in progress.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "machinery/util/framer/io.h"

namespace unicorv::machinery::util::framer {

// The largest frame the 4-byte header can describe.
inline constexpr uint64_t kMaxLengthDelimitedFrame = 0xFFFFFFFFu;

// Writes each Write as one length-delimited frame into `w`, which must outlive
// the returned writer. A frame longer than kMaxLengthDelimitedFrame is refused
// with InvalidArgument before anything is written. Once a header or body write
// fails, the peer may hold a partial frame: the writer is then broken and every
// later Write returns the first failure without writing.
std::unique_ptr<Writer> NewLengthDelimitedFrameWriter(Writer* w);

// Reads length-delimited frames from `r` (owned). The returned count never
// includes the header. A stream that ends between frames answers Eof(), inside
// a header UnexpectedEof(), and inside a body ShortBuffer() with what arrived.
std::unique_ptr<ReadCloser> NewLengthDelimitedFrameReader(std::unique_ptr<ReadCloser> r);

// Reads one JSON value per frame from `r` (owned): the value's exact bytes,
// without the white space around it. Malformed JSON gives InvalidArgument with
// count 0; a stream that ends inside a value gives UnexpectedEof(). Nesting is
// tracked by counting, never by recursion, so deep input cannot exhaust the
// stack.
std::unique_ptr<ReadCloser> NewJSONFrameReader(std::unique_ptr<ReadCloser> r);

}  // namespace unicorv::machinery::util::framer
