#include "server/util/wsstream/conn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/http/test_util.h"
#include "base/testing/log_capture.h"
#include "machinery/reflect/json.h"
#include "server/util/wsstream/test_util.h"

namespace unicorv::server::util::wsstream {
namespace {

using base::http::ServerRequest;
using base::http::ResponseWriter;
using base::http::testing::TestServer;
using testing::RunClient;

std::string Port(const TestServer& ts) { return ts.addr.substr(ts.addr.rfind(':') + 1); }
std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

const std::map<std::string, ChannelProtocolConfig> kProtocols = {
    {"", {true, {ChannelType::kRead, ChannelType::kWrite, ChannelType::kReadWrite}}},
    {std::string(kChannelWebSocketProtocol), {true, {ChannelType::kRead, ChannelType::kWrite, ChannelType::kReadWrite}}},
    {std::string(kBase64ChannelWebSocketProtocol), {false, {ChannelType::kRead, ChannelType::kWrite}}},
};

// Reads channel 0 until it holds "abc" (or ends), checks what the channels
// do, then writes "xyz" on channel 1 and the bytes read back on the last.
void Serve(ServerRequest& r, ResponseWriter& w) {
  Conn conn(kProtocols);
  auto opened = conn.Open(w, r);
  if (!opened.ok()) return;
  auto& chans = opened->second;
  std::string got;
  char buf[64];
  while (got.size() < 3) {
    auto n = chans[0]->Read(buf);
    if (n.n == 0) break;
    got.append(buf, n.n);
  }
  // Writes to a read-only channel are dropped but counted; a write-only one
  // reads as ended at once.
  EXPECT_EQ(chans[0]->Write("dropped").n, 7u);
  EXPECT_TRUE(machinery::util::framer::IsEof(chans[1]->Read(buf).status));
  (void)chans[1]->Write("xyz");
  (void)chans.back()->Write(got);
  (void)chans.back()->Write("end");
  // Wait for the client to close so its messages are all seen.
  while (chans[0]->Read(buf).n > 0) {
  }
}

TEST(ConnTest, BinaryChannelsByTheFirstByte) {
  TestServer ts(Serve);
  ASSERT_TRUE(ts.error.ok());
  // An empty message and one for channel 9 are passed over; "abc" reaches
  // channel 0 in two messages; data for write-only channel 1 is dropped.
  std::string out = RunClient(Port(ts), "channel.cvz.internal", "same",
                              "bin: bin:09ffff bin:00" + Hex("ab") + " bin:01" + Hex("zz") + " bin:00" + Hex("c") +
                                  " recv recv recv");
  EXPECT_EQ(out, "status 101 channel.cvz.internal\nbin 01" + Hex("xyz") + "\nbin 02" + Hex("abc") + "\nbin 02" +
                     Hex("end") + "\n");
}

TEST(ConnTest, Base64ChannelsAndTheClientsOrderOfProtocols) {
  TestServer ts(Serve);
  ASSERT_TRUE(ts.error.ok());
  std::string out = RunClient(Port(ts), "base64.channel.cvz.internal, channel.cvz.internal", "same",
                              "text:1" + machinery::reflect::Base64Encode("ignored") + " text:0" +
                                  machinery::reflect::Base64Encode("abc") + " recv recv recv");
  EXPECT_EQ(out, "status 101 base64.channel.cvz.internal\ntext 1" + machinery::reflect::Base64Encode("xyz") +
                     "\ntext 1" + machinery::reflect::Base64Encode("abc") + "\ntext 1" +
                     machinery::reflect::Base64Encode("end") + "\n");
}

// Only a receive error ends a connection: data that does not decode and
// frames for channels it does not have are logged and passed over, and the
// log gives the length of the client's data, never the data.
TEST(ConnTest, BadFramesAreLoggedAndTheConnectionGoesOn) {
  base::testing::ScopedVerbosity v(6);
  base::testing::LogCapture log;
  TestServer ts(Serve);
  ASSERT_TRUE(ts.error.ok());
  std::string out = RunClient(Port(ts), "base64.channel.cvz.internal", "same",
                              "text:0secret!! text:9" + machinery::reflect::Base64Encode("x") + " text:0" +
                                  machinery::reflect::Base64Encode("abc") + " recv recv recv");
  EXPECT_EQ(out, "status 101 base64.channel.cvz.internal\ntext 1" + machinery::reflect::Base64Encode("xyz") +
                     "\ntext 1" + machinery::reflect::Base64Encode("abc") + "\ntext 1" +
                     machinery::reflect::Base64Encode("end") + "\n");
  const auto lines = log.Lines();
  auto has = [&](auto pred) { return std::any_of(lines.begin(), lines.end(), pred); };
  EXPECT_TRUE(has([](const std::string& l) {
    return l.starts_with("Unable to write frame to 0: ") && l.ends_with(" (8 bytes)");
  })) << ::testing::PrintToString(lines);
  EXPECT_FALSE(has([](const std::string& l) { return l.find("secret") != std::string::npos; }))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(log.Has("Frame is targeted for a reader 9 that is not valid, possible protocol error"))
      << ::testing::PrintToString(lines);
}

TEST(ConnTest, ProtocolChoiceAndOriginRefusals) {
  TestServer ts(Serve);
  ASSERT_TRUE(ts.error.ok());
  struct Case {
    const char* name;
    std::string protocols, origin, want;
  } cases[] = {
      {"none offered: the empty name", "-", "same", "status 101 -\n"},
      {"nothing acceptable", "v9.other", "same", "status 403 -\n"},
      {"cross-site origin", "channel.cvz.internal", "http://evil.example", "status 403 -\n"},
      {"no origin", "channel.cvz.internal", "-", "status 403 -\n"},
  };
  for (const auto& c : cases) {
    std::string out = RunClient(Port(ts), c.protocols, c.origin, "");
    EXPECT_EQ(out, c.want) << c.name;
  }
  EXPECT_EQ(ChooseProtocol({"a", "b"}, {"c"}).status().message(),
            "requested protocol(s) are not supported: [a b]; supports [c]");
  EXPECT_EQ(ChooseProtocol({}, {"", "x"}).value_or("?"), "");
}

// A connection that only tells when it was shut down.
class ClosingConn final : public base::http::HijackedConn {
 public:
  base::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  base::Status Write(std::string_view) override { return base::OkStatus(); }
  void SetReadTimeout(std::chrono::milliseconds) override {}
  void SetWriteTimeout(std::chrono::milliseconds) override {}
  void Close() override {
    if (!closed.exchange(true)) closed.notify_all();
  }
  void CloseWrite() override {}
  const base::http::ConnInfo& Info() const override { return info; }
  std::atomic<bool> closed{false};
  base::http::ConnInfo info;
};

// The idle time-out ends a connection only after that long without a
// message either way; each message starts the time again; none never ends it.
TEST(IdleWatchTest, EndsTheConnectionOnlyAfterTheIdleTime) {
  using std::chrono::seconds;
  base::clock::FakeClock clock;
  auto raw = std::make_unique<ClosingConn>();
  ClosingConn* conn = raw.get();
  base::http::WebSocketConn ws(std::move(raw), "", {});
  {
    IdleWatch never(ws, std::chrono::milliseconds(0), clock);
    EXPECT_EQ(clock.Waiters(), 0u);
    clock.Step(std::chrono::hours(24));
    EXPECT_FALSE(conn->closed.load());
  }
  IdleWatch watch(ws, seconds(5), clock);
  clock.BlockUntilWaiters(1);
  clock.Step(seconds(3));
  watch.Touch();  // due now at 8 s
  clock.Step(seconds(3));
  // It woke at 5 s and waits again, or (were the message not counted) ended
  // the connection.
  while (!conn->closed.load() && clock.Waiters() == 0) std::this_thread::yield();
  EXPECT_FALSE(conn->closed.load());
  clock.Step(seconds(2));
  conn->closed.wait(false);
  EXPECT_TRUE(conn->closed.load());
}

}  // namespace
}  // namespace unicorv::server::util::wsstream
