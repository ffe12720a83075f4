// The project's side against an independent peer written in Python from the
// framing rules (spdy_peer.py), over a socket pair, and against a hostile
// peer that breaks the bounds.
#include <fcntl.h>
#include <sys/socket.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "machinery/util/httpstream/spdy/connection.h"
#include "machinery/util/httpstream/spdy/test_util.h"

namespace unicorv::machinery::util::httpstream::spdy {
namespace {

using ::testing::HasSubstr;
using testing::FdConn;
using testing::ReadAll;

// Runs spdy_peer.py in `mode` on one end of a socket pair while `ours`
// drives the other; the peer's decoded frames as JSON.
std::string WithPythonPeer(const std::string& mode, const std::function<void(std::unique_ptr<FdConn>)>& ours) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::fcntl(sv[0], F_SETFD, FD_CLOEXEC);
  std::string cmd = "python3 spdy_peer.py " + mode + " " + std::to_string(sv[1]);
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  ::close(sv[1]);
  ours(std::make_unique<FdConn>(sv[0]));
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << "the Python peer failed";
  return out;
}

TEST(SpdyPeerTest, PythonDecodesWhatOurClientSends) {
  std::string sent(100000, 'q');  // past the 64 KiB window: needs the peer's credit
  std::string log = WithPythonPeer("serve", [&](std::unique_ptr<FdConn> fd) {
    auto conn = NewClientConnection(std::move(fd)).value();
    Header h;
    h.Set("Streamtype", "data");
    h.Add("X-Multi", "one");
    h.Add("X-Multi", "two");
    auto s = conn->CreateStream(h);
    ASSERT_TRUE(s.ok()) << s.status().message();
    std::thread writer([&] {
      EXPECT_TRUE((*s)->Write(sent).ok());
      EXPECT_TRUE((*s)->Close().ok());
    });
    auto echoed = ReadAll(**s);
    writer.join();
    ASSERT_TRUE(echoed.ok()) << echoed.status().message();
    EXPECT_EQ(*echoed, std::string(sent.size(), 'Q'));
    EXPECT_TRUE(conn->session().Ping(std::chrono::seconds(30)).ok());
    EXPECT_TRUE(conn->Close().ok());
  });
  EXPECT_THAT(log, HasSubstr(R"("type": "SYN_STREAM", "flags": 0, "stream": 1)"));
  EXPECT_THAT(log, HasSubstr(R"("streamtype": ["data"])"));
  EXPECT_THAT(log, HasSubstr(R"("x-multi": ["one", "two"])"));
  EXPECT_THAT(log, HasSubstr(R"({"type": "DATA", "stream": 1, "flags": 1, "data": ""})"));
  EXPECT_THAT(log, HasSubstr(R"({"type": "PING", "flags": 0, "id": 1})"));
  EXPECT_THAT(log, HasSubstr(R"("type": "GOAWAY")"));
}

TEST(SpdyPeerTest, OurServerReadsWhatPythonSends) {
  base::Mutex mu;
  Header seen;
  std::vector<std::thread> echoes;
  std::string log = WithPythonPeer("client", [&](std::unique_ptr<FdConn> fd) {
    auto conn = NewServerConnection(std::move(fd), [&](std::shared_ptr<Stream> s, base::Notification&) {
                  base::MutexLock lock(mu);
                  seen = s->Headers();
                  echoes.emplace_back([s] {
                    auto all = ReadAll(*s);
                    EXPECT_TRUE(all.ok());
                    EXPECT_TRUE(s->Write(all.value_or("")).ok());
                    EXPECT_TRUE(s->Close().ok());
                  });
                  return base::OkStatus();
                }).value();
    EXPECT_TRUE(conn->CloseChan().WaitFor(std::chrono::seconds(60))) << "the Python client never hung up";
    for (auto& t : echoes) t.join();
  });
  EXPECT_EQ(seen.Get("Streamtype"), "echo");
  ASSERT_NE(seen.Values("X-Multi"), nullptr);
  EXPECT_THAT(*seen.Values("X-Multi"), ::testing::ElementsAre("a", "b"));
  EXPECT_THAT(log, HasSubstr(R"({"type": "SYN_REPLY", "flags": 0, "stream": 1, "headers": {}})"));
  EXPECT_THAT(log, HasSubstr(R"("data": "hello from python")"));
  EXPECT_THAT(log, HasSubstr(R"({"type": "PING", "flags": 0, "id": 1})"));
}

// ---- bounds: a hostile peer writes raw bytes

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Our server session on one end; `attack` written on the other. The error
// the session ended with.
base::Status Attack(const std::string& attack, Limits limits) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  FdConn peer(sv[1]);
  std::atomic<int> streams{0};
  auto conn = NewServerConnection(std::make_unique<FdConn>(sv[0]),
                                  [&](std::shared_ptr<Stream>, base::Notification&) {
                                    ++streams;
                                    return base::OkStatus();
                                  },
                                  limits)
                  .value();
  std::thread writer([&] { (void)peer.Write(attack); });
  EXPECT_TRUE(conn->CloseChan().WaitFor(std::chrono::seconds(60))) << "the session outlived the attack";
  peer.Close();
  writer.join();
  EXPECT_EQ(streams.load(), 0) << "no stream may come of it";
  return conn->session().Err();
}

TEST(SpdyBoundsTest, OversizedFrameEndsTheConnection) {
  // A head announcing 16 MiB, then a little: the session must not wait for
  // (or reserve) the rest.
  std::string head = Be32(0x80030001u) + Be32(0xffffff) + std::string(1000, 'x');
  base::Status err = Attack(head, Limits{.max_frame_bytes = 64 << 10});
  EXPECT_EQ(err.code(), base::Code::kResourceExhausted) << err.message();
  EXPECT_THAT(err.message(), HasSubstr("over the limit"));
}

TEST(SpdyBoundsTest, HeaderBombEndsTheConnection) {
  std::string raw = Be32(1) + Be32(1) + "a" + Be32(32u << 20) + std::string(32u << 20, 'b');
  z_stream zs{};
  deflateInit(&zs, Z_BEST_COMPRESSION);
  auto dict = HeaderDictionary();
  deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size()));
  std::string bomb(deflateBound(&zs, raw.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(raw.data());
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(bomb.data());
  zs.avail_out = static_cast<uInt>(bomb.size());
  deflate(&zs, Z_SYNC_FLUSH);
  bomb.resize(bomb.size() - zs.avail_out);
  deflateEnd(&zs);
  std::string payload = Be32(1) + Be32(0) + std::string(2, '\0') + bomb;
  std::string frame = Be32(0x80030001u) + Be32(static_cast<uint32_t>(payload.size())) + payload;
  base::Status err = Attack(frame, Limits{.max_frame_bytes = 1 << 20, .max_header_block_bytes = 256 << 10});
  EXPECT_EQ(err.code(), base::Code::kResourceExhausted) << err.message();
  EXPECT_THAT(err.message(), HasSubstr("inflates past"));
}

TEST(SpdyBoundsTest, DataPastTheSessionWindowEndsTheConnection) {
  // A stream no one reads, then more data than the session ever granted.
  std::string syn_payload;
  {
    FrameWriter w;
    Frame syn;
    syn.type = FrameType::kSynStream;
    syn.stream_id = 1;
    syn.headers = {{"streamtype", "data"}};
    syn_payload = w.Encode(syn).value();
  }
  std::string data;
  for (int i = 0; i < 5; ++i) data += Be32(1) + Be32(16384) + std::string(16384, 'd');
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  FdConn peer(sv[1]);
  std::shared_ptr<Stream> kept;
  auto conn = NewServerConnection(std::make_unique<FdConn>(sv[0]), [&](std::shared_ptr<Stream> s, base::Notification&) {
                kept = s;
                return base::OkStatus();
              }).value();
  std::thread writer([&] { (void)peer.Write(syn_payload + data); });
  // Drain what the session sends so its writes never block.
  std::thread drain([&] {
    char buf[4096];
    while (peer.Read(buf, sizeof(buf)).value_or(0) > 0) {
    }
  });
  EXPECT_TRUE(conn->CloseChan().WaitFor(std::chrono::seconds(60))) << "the session kept buffering";
  peer.Close();
  writer.join();
  drain.join();
  EXPECT_THAT(conn->session().Err().message(), HasSubstr("flow-control window"));
}

}  // namespace
}  // namespace unicorv::machinery::util::httpstream::spdy
