// Round trips against the project's own server: the upgrader behind a
// loopback TLS server, the round tripper as client.
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "machinery/util/httpstream/spdy/test_util.h"

namespace unicorv::machinery::util::httpstream::spdy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::EchoServer;
using testing::ReadAll;

net::ProxyFunc NoProxy() {
  return std::make_shared<const net::ProxyFn>(
      [](const net::Request&) -> base::Result<std::optional<net::Url>> { return std::optional<net::Url>(); });
}

std::unique_ptr<SpdyConnection> Dial(EchoServer& srv) {
  SpdyRoundTripper rt(srv.ClientTls(), false);
  rt.proxier = NoProxy();
  net::Request req;
  req.method = "POST";
  req.url = net::ParseUrl(srv.Url()).value();
  auto resp = rt.RoundTrip(req);
  EXPECT_TRUE(resp.ok()) << resp.status().message();
  if (!resp.ok()) return nullptr;
  EXPECT_EQ(resp->status, 101);
  std::unique_ptr<Connection> conn;
  errors::Error err = rt.NewConnection(*resp, &conn);
  EXPECT_FALSE(err) << err.Text();
  return std::unique_ptr<SpdyConnection>(static_cast<SpdyConnection*>(conn.release()));
}

Header StreamHeaders(std::string type) {
  Header h;
  h.Set("Streamtype", std::move(type));
  return h;
}

// A connection with one echo stream open, and the server's side of it.
struct OneStream {
  OneStream() {
    if (!conn) return;
    auto st = conn->CreateStream(StreamHeaders("echo"));
    EXPECT_TRUE(st.ok()) << st.status().message();
    if (st.ok()) s = *st;
    server = static_cast<SpdyConnection*>(srv.WaitConn());
  }
  EchoServer srv;
  std::unique_ptr<SpdyConnection> conn = Dial(srv);
  std::shared_ptr<Stream> s;
  SpdyConnection* server = nullptr;
};

// Everything up to the end, read `chunk` bytes at a time: a chunk larger
// than a frame takes several received payloads at once.
base::Result<std::string> ReadAllIn(Stream& s, size_t chunk) {
  std::string out;
  std::vector<char> buf(chunk);
  while (true) {
    UNICORV_ASSIGN_OR_RETURN(size_t n, s.Read(std::span<char>(buf.data(), buf.size())));
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

TEST(SpdyRoundTripTest, SeveralStreamsAtOnceEchoPastTheWindow) {
  EchoServer srv;
  auto conn = Dial(srv);
  ASSERT_NE(conn, nullptr);
  // Each payload is larger than the 64 KiB windows, so both sides must give
  // credit back for the copies to finish.
  constexpr int kStreams = 4;
  std::vector<std::thread> clients;
  std::vector<std::string> got(kStreams);
  std::vector<std::string> want(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    // Bytes that differ along the payload, so that a reordered or repeated
    // piece shows; half the readers take up to 1 MiB a read.
    want[i].resize(300000 + i);
    for (size_t j = 0; j < want[i].size(); ++j) want[i][j] = static_cast<char>((j * 7 + j / 4096 + i) % 251);
    clients.emplace_back([&, i] {
      auto s = conn->CreateStream(StreamHeaders("echo"));
      ASSERT_TRUE(s.ok()) << s.status().message();
      std::thread writer([&] {
        EXPECT_TRUE((*s)->Write(want[i]).ok());
        EXPECT_TRUE((*s)->Close().ok());
      });
      auto all = i % 2 ? ReadAllIn(**s, 1 << 20) : ReadAll(**s);
      writer.join();
      ASSERT_TRUE(all.ok()) << all.status().message();
      got[i] = *all;
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(got[i], want[i]) << "stream " << i;
  EXPECT_TRUE(conn->session().Ping(std::chrono::seconds(30)).ok());
}

TEST(SpdyRoundTripTest, ResetAndRefusedStreams) {
  EchoServer srv;
  auto conn = Dial(srv);
  ASSERT_NE(conn, nullptr);
  Connection* server_side = srv.WaitConn();
  ASSERT_NE(server_side, nullptr);
  auto* sc = static_cast<SpdyConnection*>(server_side);

  Header refuse = StreamHeaders("x");
  refuse.Set("Refuse", "1");
  auto r = conn->CreateStream(refuse);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.status().message(), HasSubstr("refused"));
  EXPECT_EQ(srv.refused.load(), 1);
  EXPECT_EQ(sc->RegisteredStreams(), 0u);

  auto s = conn->CreateStream(StreamHeaders("echo"));
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Write("ping").ok());
  char buf[4];
  ASSERT_EQ((*s)->Read(buf).value(), 4u);
  EXPECT_EQ(sc->RegisteredStreams(), 1u);
  ASSERT_TRUE((*s)->Reset().ok());
  EXPECT_FALSE((*s)->Read(buf).ok());
  EXPECT_FALSE((*s)->Write("x").ok());
  // The connection goes on after a stream's reset.
  auto again = conn->CreateStream(StreamHeaders("echo"));
  ASSERT_TRUE(again.ok());
  EXPECT_GT((*again)->Identifier(), (*s)->Identifier());
}

TEST(SpdyRoundTripTest, StreamsOverAreLetGoAndOpenOnesKept) {
  OneStream o;
  ASSERT_TRUE(o.s && o.server);
  // Many streams come and go on one connection, each ended both ways or
  // reset by the client; the first stays open throughout.
  for (int i = 0; i < 20; ++i) {
    auto st = o.conn->CreateStream(StreamHeaders("echo"));
    ASSERT_TRUE(st.ok()) << st.status().message();
    if (i % 2 == 0) {
      ASSERT_TRUE((*st)->Write("x").ok());
      ASSERT_TRUE((*st)->Close().ok());
      // The echo's end comes once the server closed its side too.
      EXPECT_EQ(ReadAll(**st).value(), "x");
    } else {
      ASSERT_TRUE((*st)->Reset().ok());
    }
  }
  // Frames go in order: once the PING is answered the server saw every reset.
  ASSERT_TRUE(o.conn->session().Ping(std::chrono::seconds(30)).ok());
  auto last = o.conn->CreateStream(StreamHeaders("echo"));
  ASSERT_TRUE(last.ok()) << last.status().message();
  EXPECT_EQ(o.server->RegisteredStreams(), 2u) << "the open one and the newest";
  EXPECT_EQ(o.conn->RegisteredStreams(), 2u);
  // Both still work, and Close still reaches the open ones.
  for (auto* s : {o.s.get(), last->get()}) {
    ASSERT_TRUE(s->Write("y").ok());
    char buf[1];
    ASSERT_EQ(s->Read(buf).value(), 1u);
  }
  ASSERT_TRUE(o.server->Close().ok());
  char buf[1];
  EXPECT_FALSE(o.s->Read(buf).ok());
}

TEST(SpdyRoundTripTest, CloseResetsStreamsAndSignalsBothSides) {
  OneStream o;
  ASSERT_TRUE(o.s && o.server);
  EXPECT_EQ(o.server->RegisteredStreams(), 1u);
  ASSERT_TRUE(o.server->Close().ok());
  EXPECT_EQ(o.server->RegisteredStreams(), 0u);
  EXPECT_TRUE(o.conn->CloseChan().WaitFor(std::chrono::seconds(30))) << "client never saw the close";
  char buf[1];
  EXPECT_FALSE(o.s->Read(buf).ok());
  EXPECT_FALSE(o.conn->CreateStream(StreamHeaders("echo")).ok());
  EXPECT_TRUE(o.conn->session().Err().ok()) << o.conn->session().Err().message();
}

TEST(SpdyRoundTripTest, GoAwayStopsNewStreamsOnly) {
  OneStream o;
  ASSERT_TRUE(o.s && o.server);
  ASSERT_TRUE(o.server->session().GoAway().ok());
  // The echo of the server's PING comes after the client read the GOAWAY.
  ASSERT_TRUE(o.server->session().Ping(std::chrono::seconds(30)).ok());
  auto refused = o.conn->CreateStream(StreamHeaders("echo"));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.status().message(), HasSubstr("GOAWAY"));
  ASSERT_TRUE(o.s->Write("still").ok());
  ASSERT_TRUE(o.s->Close().ok());
  EXPECT_EQ(ReadAll(*o.s).value(), "still");
}

TEST(SpdyRoundTripTest, IdleConnectionCloses) {
  EchoServer srv;
  auto conn = Dial(srv);
  ASSERT_NE(conn, nullptr);
  conn->SetIdleTimeout(std::chrono::milliseconds(50));
  // The timer starts with the next read, after this stream's frames.
  auto s = conn->CreateStream(StreamHeaders("echo"));
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(conn->CloseChan().WaitFor(std::chrono::seconds(30))) << "idle connection stayed open";
  EXPECT_THAT(conn->session().Err().message(), HasSubstr("idle"));
}

// ---- the upgrader's refusals

TEST(SpdyUpgradeTest, MissingUpgradeHeadersNameTheHeadersButNotTheirValues) {
  EchoServer srv;
  base::http::Client c(base::http::ClientOptions{.tls = [&] {
    base::http::TlsFiles f;
    f.trusted_ca_pem = srv.ClientTls()->ca_pem;
    return f;
  }()});
  base::http::Request req{base::http::bh::verb::post, "/exec", 11};
  req.set(base::http::bh::field::connection, "keep-alive");
  req.set(base::http::bh::field::upgrade, "SPDY/3.1");
  req.set(base::http::bh::field::authorization, "Bearer top-secret-token");
  auto res = c.Do(srv.Url(), std::move(req));
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(res->result_int(), 400);
  EXPECT_THAT(res->body(), HasSubstr("unable to upgrade: missing upgrade headers in request: "));
  EXPECT_THAT(res->body(), HasSubstr("Authorization"));
  EXPECT_THAT(res->body(), HasSubstr("Upgrade"));
  EXPECT_THAT(res->body(), Not(HasSubstr("top-secret-token")));
  EXPECT_THAT(res->body(), Not(HasSubstr("keep-alive")));
}

TEST(SpdyUpgradeTest, BytesSentRightAfterTheRequestReachTheServerSide) {
  EchoServer srv(/*tls=*/false);
  // The upgrade request and the first stream's SYN_STREAM in one write.
  FrameWriter w;
  Frame syn;
  syn.type = FrameType::kSynStream;
  syn.stream_id = 1;
  syn.headers = {{"streamtype", "echo"}};
  std::string bytes = "POST /exec HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: SPDY/3.1\r\n\r\n" +
                      w.Encode(syn).value();
  base::http::testing::RawConn raw(net::ParseUrl(srv.Url()).value().host);
  ASSERT_NO_FATAL_FAILURE(raw.Write(bytes));
  auto head = raw.Read(/*head=*/true);
  EXPECT_EQ(head.result_int(), 101);
  // The server accepts the stream: its SYN_REPLY follows the 101.
  FrameReader r;
  std::string pending;
  auto f = r.ReadFrame([&](char* buf, size_t n) -> base::Result<size_t> {
    if (pending.empty()) pending = raw.ReadSome();
    size_t k = std::min(n, pending.size());
    std::copy_n(pending.data(), k, buf);
    pending.erase(0, k);
    return k;
  });
  ASSERT_TRUE(f.ok()) << f.status().message();
  EXPECT_EQ(f->type, FrameType::kSynReply);
  EXPECT_EQ(f->stream_id, 1u);
}

}  // namespace
}  // namespace unicorv::machinery::util::httpstream::spdy

namespace unicorv::machinery::util::httpstream::spdy {
namespace {

// Two sessions over a socket pair; the server's streams as they open.
struct SessionPair {
  SessionPair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    server = Session::New(std::make_unique<testing::FdConn>(sv[0]), true).value();
    client = Session::New(std::make_unique<testing::FdConn>(sv[1]), false).value();
    server->Serve([this](std::shared_ptr<SpdyStream> st) {
      base::MutexLock l(mu);
      opened.push_back(std::move(st));
      cv.NotifyAll();
    });
    client->Serve(nullptr);
  }
  ~SessionPair() {
    (void)client->Close();
    (void)server->Close();
  }
  std::shared_ptr<SpdyStream> Opened(size_t i) {
    base::MutexLock l(mu);
    cv.Wait(l, [&]() REQUIRES(mu) { return opened.size() > i; });
    return opened[i];
  }
  std::shared_ptr<Session> server, client;
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::shared_ptr<SpdyStream>> opened GUARDED_BY(mu);
};

// What a stream's data function was handed, and whether the end came.
struct Collected {
  base::Mutex mu;
  std::string data GUARDED_BY(mu);
  int ends GUARDED_BY(mu) = 0;
  base::Notification ended;
  SpdyStream::DataFunc Func() {
    return [this](std::string_view d, bool end) {
      base::MutexLock l(mu);
      if (end) {
        ++ends;
        ended.Notify();
      } else {
        data.append(d);
      }
    };
  }
};

TEST(SpdyStreamOnDataTest, DataBeforeAndPastTheWindowArrivesInOrderThenTheEndOnce) {
  Collected got;  // outlives the sessions
  SessionPair p;
  auto c = p.client->CreateStream(StreamHeaders("resize"), false).value();
  ASSERT_TRUE(c->Write("ahead;").ok());
  auto s = p.Opened(0);
  ASSERT_TRUE(s->SendReply({}, false).ok());
  // Whatever of "ahead;" arrived before goes first.
  s->OnData(got.Func());
  // Three windows' worth: only credit given back without a Read lets it through.
  std::string big(3 * kInitialWindow, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(c->Write(big).ok());
  ASSERT_TRUE(c->Close().ok());
  got.ended.Wait();
  base::MutexLock l(got.mu);
  EXPECT_EQ(got.data, "ahead;" + big);
  EXPECT_EQ(got.ends, 1);
}

TEST(SpdyStreamOnDataTest, TheEndComesWithAResetOrTheSessionsEndOrAtOnce) {
  Collected on_reset, on_close, late;
  SessionPair p;
  auto reset = p.client->CreateStream(StreamHeaders("a"), false).value();
  auto kept = p.client->CreateStream(StreamHeaders("b"), false).value();
  p.Opened(0)->OnData(on_reset.Func());
  auto b = p.Opened(1);
  b->OnData(on_close.Func());
  ASSERT_TRUE(reset->Reset().ok());
  on_reset.ended.Wait();
  (void)p.client->Close();
  on_close.ended.Wait();
  // Set after the session ended: the end at once.
  b->OnData(late.Func());
  EXPECT_TRUE(late.ended.HasBeenNotified());
  for (auto* c : {&on_reset, &on_close, &late}) {
    base::MutexLock l(c->mu);
    EXPECT_EQ(c->ends, 1);
  }
}

}  // namespace
}  // namespace unicorv::machinery::util::httpstream::spdy
