/*
 * Checks two decisions made from raw HTTP/2 bytes: whose a new connection is, and how many streams
 * are open on it. Small helpers build frames and header blocks by hand, so no socket, TLS or gRPC
 * library is involved. The first test hands whole connection starts to DecideFirstRequest; the
 * others feed an OpenStreams both directions in order and read its count between steps.
 */
#include "hoard/embed/grpc_handover.h"

#include <gtest/gtest.h>

#include <string>

namespace unicorv::hoard::embed {
namespace {

using base::http::FirstBytes;

// The length goes into the last of its three bytes alone, so a payload must stay under 256 bytes;
// the gRPC header block below is 74. The stream is fixed at 1.
std::string Frame(char type, char flags, std::string_view payload) {
  std::string f = {0, 0, static_cast<char>(payload.size()), type, flags, 0, 0, 0, 1};
  return f + std::string(payload);
}

// A header block of literals without indexing: what the decision reads.
std::string Headers(std::string_view content_type) {
  std::string b;
  for (auto [n, v] : {std::pair<std::string_view, std::string_view>{":method", "POST"},
                      {":path", "/hoardserverpb.KV/Put"},
                      {"content-type", content_type}}) {
    // Zero announces a literal field with a new name. Each length is then one byte whose top bit
    // would mean Huffman coding, so names and values here must stay under 127 bytes.
    b += '\0';
    b += static_cast<char>(n.size());
    b += n;
    b += static_cast<char>(v.size());
    b += v;
  }
  return b;
}

TEST(GRPCHandoverTest, AConnectionIsGRPCsByItsFirstRequestOrWhenNoneCameInTime) {
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Frame(0x4, 0, "");
  struct Case {
    std::string name, head;
    FirstBytes now, last;
  } cases[] = {
      {"nothing yet", "", FirstBytes::kMore, FirstBytes::kServe},
      {"part of the preface", preface.substr(0, 10), FirstBytes::kMore, FirstBytes::kServe},
      {"settings only", preface, FirstBytes::kMore, FirstBytes::kTake},
      {"a gRPC call", preface + Frame(0x1, 0x4, Headers("application/grpc")), FirstBytes::kTake, FirstBytes::kTake},
      {"a JSON request", preface + Frame(0x1, 0x4, Headers("application/json")), FirstBytes::kServe,
       FirstBytes::kServe},
      {"a block continued", preface + Frame(0x1, 0, Headers("application/grpc")), FirstBytes::kServe,
       FirstBytes::kServe},
      {"not HTTP/2", "GET / HTTP/1.1\r\n\r\n", FirstBytes::kServe, FirstBytes::kServe},
  };
  for (const auto& c : cases) {
    // Every head is judged twice: while more bytes may come, and once the wait has passed. Only
    // the first may answer kMore; settings alone turn from kMore to kTake.
    EXPECT_EQ(DecideFirstRequest(c.head, false), c.now) << c.name;
    EXPECT_EQ(DecideFirstRequest(c.head, true), c.last) << c.name;
  }
}

std::string FrameOn(uint32_t stream, char type, char flags, std::string_view payload = {}) {
  const size_t n = payload.size();
  // Length and stream id go in big-endian: a payload of 300 bytes has the length bytes 0, 1, 44.
  std::string f = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n), type, flags,
                   static_cast<char>(stream >> 24),
                   static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
  return f + std::string(payload);
}

TEST(OpenStreamsTest, AStreamIsOpenFromTheClientsHeadersUntilTheServerEndsItOrEitherResets) {
  constexpr char kData = 0x0, kHeaders = 0x1, kReset = 0x3, kSettings = 0x4, kEnd = 0x1, kEndHeaders = 0x4;
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + FrameOn(0, kSettings, 0);
  OpenStreams s;
  s.FromClient(preface);
  // The server's side has no preface, so its first byte already belongs to a frame header.
  s.FromServer(FrameOn(0, kSettings, 0, "abcdef"));
  EXPECT_EQ(s.Open(), 0u);
  // A call sent whole: still open until the server's trailers end it.
  s.FromClient(FrameOn(1, kHeaders, kEndHeaders, "hdr") + FrameOn(1, kData, kEnd, "msg"));
  EXPECT_EQ(s.Open(), 1u);
  // A watch: headers and data, no end from either side yet.
  s.FromClient(FrameOn(3, kHeaders, kEndHeaders, "hdr") + FrameOn(3, kData, 0, "msg"));
  // Neither frame carries the end flag, so stream 1 still counts beside stream 3.
  s.FromServer(FrameOn(1, kHeaders, kEndHeaders, "h") + FrameOn(1, kData, 0, "answer"));
  EXPECT_EQ(s.Open(), 2u);
  s.FromServer(FrameOn(1, kHeaders, kEnd | kEndHeaders, "trailers"));
  EXPECT_EQ(s.Open(), 1u);
  // The client's own trailers or end on an open stream open nothing new.
  s.FromClient(FrameOn(3, kHeaders, kEnd | kEndHeaders, "t"));
  EXPECT_EQ(s.Open(), 1u);
  // The explicit size keeps the leading zero bytes, at which a plain C string would end.
  s.FromClient(FrameOn(3, kReset, 0, std::string("\0\0\0\x08", 4)));
  EXPECT_EQ(s.Open(), 0u);
  // A server reset ends a stream too; an old stream id never reopens.
  s.FromClient(FrameOn(5, kHeaders, kEndHeaders, "hdr"));
  s.FromServer(FrameOn(5, kReset, 0, std::string("\0\0\0\x07", 4)));
  s.FromClient(FrameOn(5, kHeaders, kEndHeaders, "hdr"));
  EXPECT_EQ(s.Open(), 0u);
}

TEST(OpenStreamsTest, FramesSplitAnywhereAcrossReadsAreReadTheSame) {
  const std::string client = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + FrameOn(7, 0x1, 0x4, "a header block");
  for (size_t step = 1; step <= 10; ++step) {
    // Fresh for each step, since stream 7 would not open twice on one connection.
    OpenStreams s;
    for (size_t i = 0; i < client.size(); i += step) s.FromClient(std::string_view(client).substr(i, step));
    EXPECT_EQ(s.Open(), 1u) << step;
    // A payload far longer than any step, so skipping it must carry over many reads.
    const std::string end = FrameOn(7, 0x0, 0x1, std::string(300, 'x'));
    for (size_t i = 0; i < end.size(); i += step) s.FromServer(std::string_view(end).substr(i, step));
    EXPECT_EQ(s.Open(), 0u) << step;
  }
}

}  // namespace
}  // namespace unicorv::hoard::embed
