/*
 * Checks the framing code from both sides. Frames written by one FrameWriter are read back by one
 * FrameReader, while hand-built bytes from Be32, ControlHead, Control and Deflate drive the
 * refusals and the size limits. Bytes serves these as the ByteSource and records in at how far the
 * reader got. Deflate opens a new zlib stream on each call, so its output suits just the first
 * header block a reader or InflateOnce sees.
 */
#include "machinery/util/httpstream/spdy/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

namespace unicorv::machinery::util::httpstream::spdy {
namespace {

using ::testing::HasSubstr;

// A source over fixed bytes that counts what was taken from it.
struct Bytes {
  std::string data;
  size_t at = 0;
  ByteSource Source() {
    // The lambda points at this Bytes, which must outlive it. Once data is used up k is 0, which
    // ReadFrame takes as the end of the stream.
    return [this](char* buf, size_t n) -> base::Result<size_t> {
      size_t k = std::min(n, data.size() - at);
      std::copy_n(data.data() + at, k, buf);
      at += k;
      return k;
    };
  }
};

std::string Be32(uint32_t v) {
  // The braces build the string from four chars, so zero bytes are kept, where a C string would
  // stop at the first.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A control frame head: version 3, type, flags, length.
std::string ControlHead(uint16_t type, uint8_t flags, uint32_t len) {
  // The length is passed separately from any payload so that a test can state one that does not
  // match what follows. Type 6 with length 4 gives 80 03 00 06 00 00 00 04.
  return Be32(0x80030000u | type) + Be32((uint32_t{flags} << 24) | len);
}

std::string Control(uint16_t type, const std::string& payload) {
  return ControlHead(type, 0, static_cast<uint32_t>(payload.size())) + payload;
}

// What a peer's compressor makes of `raw`, against the header dictionary.
std::string Deflate(const std::string& raw) {
  z_stream zs{};
  deflateInit(&zs, Z_BEST_COMPRESSION);
  auto dict = HeaderDictionary();
  deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));
  // The buffer is larger than zlib's bound for this input, so the single deflate call below can
  // finish without a loop; the unused tail is cut off afterwards.
  std::string out(deflateBound(&zs, raw.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // Flushes without ending the stream, as FrameWriter does, so the reader has to stop on used-up
  // input and not on an end mark.
  deflate(&zs, Z_SYNC_FLUSH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

TEST(FrameTest, EveryTypeRoundTripsThroughOneCompressionContext) {
  std::vector<Frame> frames;
  Frame syn;
  syn.type = FrameType::kSynStream;
  syn.stream_id = 1;
  syn.priority = 3;
  syn.flags = kFlagFin;
  // The explicit length 5 keeps the NUL that joins the two values; without it the string would end
  // after "80".
  syn.headers = {{"streamtype", "data"}, {"port", std::string("80\0" "81", 5)}};
  frames.push_back(syn);
  Frame syn2 = syn;  // same headers again: shares the deflate window
  syn2.stream_id = 3;
  frames.push_back(syn2);
  // Carries no headers, so its block is just a zero count, yet it still goes through the shared
  // compressor between other frames.
  Frame reply;
  reply.type = FrameType::kSynReply;
  reply.stream_id = 1;
  frames.push_back(reply);
  Frame data;
  data.stream_id = 1;
  data.data = std::string(5000, 'x');
  data.flags = kFlagFin;
  frames.push_back(data);
  Frame rst;
  rst.type = FrameType::kRstStream;
  rst.stream_id = 3;
  rst.status = static_cast<uint32_t>(RstStatus::kCancel);
  frames.push_back(rst);
  Frame settings;
  settings.type = FrameType::kSettings;
  settings.settings = {{0, kSettingInitialWindowSize, 1 << 20}};
  frames.push_back(settings);
  Frame ping;
  ping.type = FrameType::kPing;
  ping.ping_id = 7;
  frames.push_back(ping);
  Frame away;
  away.type = FrameType::kGoAway;
  away.last_good_id = 3;
  frames.push_back(away);
  Frame wu;
  wu.type = FrameType::kWindowUpdate;
  wu.stream_id = 1;
  wu.delta = 1000;
  frames.push_back(wu);

  FrameWriter w;
  Bytes wire;
  for (const Frame& f : frames) wire.data += w.Encode(f).value();
  // A single reader takes the frames in the order they were written. With a new reader for each
  // frame, the second SYN_STREAM would fail, as its block continues the zlib stream begun by the
  // first.
  FrameReader r;
  auto src = wire.Source();
  for (const Frame& want : frames) {
    auto got = r.ReadFrame(src);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->type, want.type);
    EXPECT_EQ(got->flags, want.flags);
    EXPECT_EQ(got->stream_id, want.stream_id);
    EXPECT_EQ(got->priority, want.priority);
    EXPECT_EQ(got->status, want.status);
    EXPECT_EQ(got->ping_id, want.ping_id);
    EXPECT_EQ(got->last_good_id, want.last_good_id);
    EXPECT_EQ(got->delta, want.delta);
    EXPECT_EQ(got->headers, want.headers);
    EXPECT_EQ(got->data, want.data);
    ASSERT_EQ(got->settings.size(), want.settings.size());
  }
  // Nothing is left and no head has been started, so the plain "EOF" is expected and not the
  // message for a cut frame.
  auto end = r.ReadFrame(src);
  EXPECT_EQ(end.status().message(), "EOF");
}

// Each input passes the checks that come before the one it aims at. The repeated name block, for
// instance, holds 22 bytes, and (22 - 4) / 8 = 2 admits its count of 2, so parsing gets as far as
// comparing "a" with "A".
TEST(FrameTest, MalformedFramesAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"rst of 4 bytes", Control(3, Be32(1)), "RST_STREAM length"},
      {"settings count past the frame", Control(4, Be32(2)), "SETTINGS count"},
      {"window update of 0", Control(9, Be32(1) + Be32(0)), "WINDOW_UPDATE of 0"},
      {"version 2", Be32(0x80020000u | 6) + Be32(4) + Be32(1), "unsupported version"},
      {"unknown type", Control(42, ""), "unknown control frame"},
      {"data on stream 0", Be32(0) + Be32(1) + "x", "data on stream 0"},
      {"cut in the payload", ControlHead(6, 0, 4) + "ab", "unexpected EOF"},
      {"header count past the block", Control(2, Be32(1) + Deflate(Be32(1000))), "header count"},
      {"repeated header name",
       Control(2, Be32(1) + Deflate(Be32(2) + Be32(1) + "a" + Be32(0) + Be32(1) + "A" + Be32(0))),
       "repeated header name"},
      {"empty header name", Control(2, Be32(1) + Deflate(Be32(1) + Be32(0) + Be32(0))), "empty header name"},
      {"not zlib", Control(2, Be32(1) + "garbage!"), "bad compressed header block"},
  };
  for (const auto& c : cases) {
    // A new reader for each case, because an earlier case may have left the zlib state partway
    // through a stream.
    FrameReader r;
    Bytes b{c.bytes};
    auto got = r.ReadFrame(b.Source());
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_THAT(got.status().message(), HasSubstr(c.why)) << c.name;
  }
}

TEST(FrameTest, OversizedFrameIsRefusedBeforeItsPayloadIsRead) {
  FrameReader r(Limits{.max_frame_bytes = 4096});
  // States 16777215 bytes but supplies 100. A reader that went on to the payload would run out and
  // return Unavailable, so the code checked below also shows which check fired.
  Bytes b{ControlHead(6, 0, 0xffffff) + std::string(100, 'x')};
  auto got = r.ReadFrame(b.Source());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().code(), base::Code::kResourceExhausted);
  EXPECT_EQ(b.at, 8u) << "only the head may be read";
}

TEST(FrameTest, HeaderBombStopsAtTheLimit) {
  // 64 MiB of one value compresses to about 64 KiB: a small frame that would
  // inflate into a huge header block.
  std::string raw = Be32(1) + Be32(1) + "a" + Be32(64u << 20) + std::string(64u << 20, 'b');
  std::string bomb = Deflate(raw);
  // Confirms that the input is well under the 1 MiB frame limit used below, so the refusal must
  // come from the inflated size.
  ASSERT_LT(bomb.size(), 200u << 10);

  // 256 pieces of 4096 bytes make exactly 1 MiB and are accepted; the next one crosses the limit
  // and ends the call, long before 64 MiB is produced.
  auto once = InflateOnce(bomb, 1 << 20);
  ASSERT_FALSE(once.ok());
  EXPECT_EQ(once.status().code(), base::Code::kResourceExhausted);

  FrameReader r(Limits{.max_frame_bytes = 1 << 20, .max_header_block_bytes = 1 << 20});
  // The 10 added to the length covers the fixed SYN_STREAM fields: stream id (4), associated id
  // (4), priority and slot (2).
  Bytes b{ControlHead(1, 0, static_cast<uint32_t>(10 + bomb.size())) + Be32(1) + Be32(0) + std::string(2, '\0') +
          bomb};
  auto got = r.ReadFrame(b.Source());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().code(), base::Code::kResourceExhausted);
  // An oversized frame gives the same status code, so the message is what proves that the header
  // block limit was hit.
  EXPECT_THAT(got.status().message(), HasSubstr("inflates past"));
}

}  // namespace
}  // namespace unicorv::machinery::util::httpstream::spdy
