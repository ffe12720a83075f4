// SPDY/3.1 framing: the frame types, one reader and one writer per direction
// of a connection (each keeps the zlib state its header blocks share), and
// the header block codec.
//
// Every length read off the wire is bounded before anything is allocated for
// it: a frame longer than Limits::max_frame_bytes, or a header block that
// inflates past Limits::max_header_block_bytes, is an error that ends the
// connection.
//
// Thread safety: a FrameReader or FrameWriter belongs to one thread at a time.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace unicorv::machinery::util::httpstream::spdy {

enum class FrameType : uint16_t {
  kData = 0,
  kSynStream = 1,
  kSynReply = 2,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kHeaders = 8,
  kWindowUpdate = 9,
};

inline constexpr uint8_t kFlagFin = 0x01;
inline constexpr uint8_t kFlagUnidirectional = 0x02;

// RST_STREAM status codes.
enum class RstStatus : uint32_t {
  kProtocolError = 1,
  kInvalidStream = 2,
  kRefusedStream = 3,
  kUnsupportedVersion = 4,
  kCancel = 5,
  kInternalError = 6,
  kFlowControlError = 7,
  kStreamInUse = 8,
  kStreamAlreadyClosed = 9,
  kFrameTooLarge = 11,
};

// GOAWAY status codes.
inline constexpr uint32_t kGoAwayOk = 0;
inline constexpr uint32_t kGoAwayProtocolError = 1;
inline constexpr uint32_t kGoAwayInternalError = 2;

inline constexpr uint32_t kSettingInitialWindowSize = 7;
inline constexpr uint32_t kInitialWindow = 65536;

// Name/value pairs in wire order; names lower case, several values of one
// name joined by NUL.
using HeaderBlock = std::vector<std::pair<std::string, std::string>>;

struct Setting {
  uint8_t flags = 0;
  uint32_t id = 0;
  uint32_t value = 0;
};

// One frame; only the fields of its type are meaningful.
struct Frame {
  FrameType type = FrameType::kData;
  uint8_t flags = 0;
  uint32_t stream_id = 0;  // DATA, SYN_STREAM, SYN_REPLY, RST_STREAM, HEADERS, WINDOW_UPDATE
  uint32_t associated_id = 0;  // SYN_STREAM
  uint8_t priority = 0;        // SYN_STREAM, 0..7
  uint32_t status = 0;         // RST_STREAM, GOAWAY
  uint32_t ping_id = 0;        // PING
  uint32_t last_good_id = 0;   // GOAWAY
  uint32_t delta = 0;          // WINDOW_UPDATE
  std::vector<Setting> settings;
  HeaderBlock headers;  // SYN_STREAM, SYN_REPLY, HEADERS
  std::string data;     // DATA
};

struct Limits {
  // Longest frame payload accepted (the wire allows 2^24 - 1).
  size_t max_frame_bytes = 1 << 20;
  // Largest inflated header block accepted.
  size_t max_header_block_bytes = 1 << 20;
  // What this side lets the peer send ahead on each stream and on the whole
  // session (announced in SETTINGS when above the protocol's 64 KiB); it
  // bounds what a connection buffers.
  uint32_t receive_window = kInitialWindow;
};

// The zlib dictionary header blocks are compressed against.
std::string_view HeaderDictionary();

// Reads up to n bytes into buf; 0 at the end of the stream.
using ByteSource = std::function<base::Result<size_t>(char* buf, size_t n)>;

// Frames in, one direction of a connection.
class FrameReader {
 public:
  explicit FrameReader(Limits limits = {});
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The next frame. Unavailable "EOF" at a clean end between frames;
  // InvalidArgument for a malformed frame and ResourceExhausted for one over
  // a limit (the connection must end then: the zlib state is lost).
  base::Result<Frame> ReadFrame(const ByteSource& src);

  // Parses one frame's payload (after the 8-byte head). For the fuzzer.
  base::Result<Frame> ParseFrame(std::string_view head, std::string_view payload);

 private:
  base::Result<HeaderBlock> InflateHeaders(std::string_view compressed);

  Limits limits_;
  z_stream zs_{};
  bool zs_ok_ = false;
};

// A data frame's wire bytes, the payload copied once (data frames need no
// header compression, so no writer's state).
std::string EncodeData(uint32_t stream_id, uint8_t flags, std::string_view data);

// Frames out, the other direction.
class FrameWriter {
 public:
  FrameWriter();
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // The frame's wire bytes.
  base::Result<std::string> Encode(const Frame& f);

 private:
  base::Result<std::string> DeflateHeaders(const HeaderBlock& h);

  z_stream zs_{};
  bool zs_ok_ = false;
};

// The uncompressed header block codec (count, then length-prefixed names and
// values). Parse rejects empty or repeated names and counts that the bytes
// cannot hold.
std::string SerializeHeaderBlock(const HeaderBlock& h);
base::Result<HeaderBlock> ParseHeaderBlock(std::string_view raw);

// Inflates one header block with a fresh zlib stream, never past `limit`
// bytes. For the fuzzer and tests of the bound.
base::Result<std::string> InflateOnce(std::string_view compressed, size_t limit);

}  // namespace unicorv::machinery::util::httpstream::spdy
