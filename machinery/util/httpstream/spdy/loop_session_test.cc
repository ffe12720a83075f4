// Sessions over connections the HTTP server and client took over, which
// run on the process's event loops: windows held until the consumer gives
// them back, and a peer that never reads.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "base/http/test_util.h"
#include "machinery/util/httpstream/spdy/session.h"
#include "machinery/util/httpstream/spdy/test_util.h"

namespace unicorv::machinery::util::httpstream::spdy {
namespace {

// A server session on the connection the test server's handler took over,
// and what its peer opens.
struct LoopServer {
  LoopServer()
      : ts([this](base::http::ServerRequest&, base::http::ResponseWriter& w) {
          auto conn = w.Hijack();
          ASSERT_TRUE(conn.ok());
          ASSERT_NE(base::http::AsReady(**conn), nullptr);
          auto s = Session::New(std::move(*conn), true).value();
          s->Serve([this](std::shared_ptr<SpdyStream> st) {
            base::MutexLock l(mu);
            opened.push_back(std::move(st));
            cv.NotifyAll();
          });
          base::MutexLock l(mu);
          server = s;
          cv.NotifyAll();
        }) {}
  ~LoopServer() {
    std::shared_ptr<Session> s;
    {
      base::MutexLock l(mu);
      s = server;
    }
    if (s) (void)s->Close();
  }
  // A client session over a taken-over connection of the HTTP client.
  std::shared_ptr<Session> Dial() {
    base::http::Client c;
    auto conn = c.DialRaw(ts.Url("/")).value();
    EXPECT_TRUE(conn->Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n").ok());
    auto s = Session::New(std::move(conn), false).value();
    s->Serve(nullptr);
    return s;
  }
  std::shared_ptr<SpdyStream> Opened(size_t i) {
    base::MutexLock l(mu);
    cv.Wait(l, [&]() REQUIRES(mu) { return opened.size() > i; });
    return opened[i];
  }
  std::shared_ptr<Session> Server() {
    base::MutexLock l(mu);
    cv.Wait(l, [&]() REQUIRES(mu) { return server != nullptr; });
    return server;
  }
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::shared_ptr<SpdyStream>> opened GUARDED_BY(mu);
  std::shared_ptr<Session> server GUARDED_BY(mu);
  base::http::testing::TestServer ts;
};

Header Named(const std::string& v) {
  Header h;
  h.Add("streamtype", v);
  return h;
}

// Data the consumer holds takes its window: the peer sends one window and
// no more until room is given back, then the rest, in order.
TEST(LoopSessionTest, AHeldStreamGetsItsWindowAndNoMoreUntilRoomIsGiven) {
  base::Mutex mu;
  std::string got;
  bool ended = false;
  base::CondVar cv;
  LoopServer ls;
  auto client = ls.Dial();
  auto c = client->CreateStream(Named("stdin"), false).value();
  auto s = ls.Opened(0);
  ASSERT_TRUE(s->SendReply({}, false).ok());
  auto credit = s->OnDataHeld([&](std::string_view d, bool end) {
    base::MutexLock l(mu);
    got.append(d);
    ended |= end;
    cv.NotifyAll();
  });
  std::string big(4 * kInitialWindow, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 13 % 26);
  std::thread writer([&] {
    EXPECT_TRUE(c->Write(big).ok());
    EXPECT_TRUE(c->Close().ok());
  });
  {
    base::MutexLock l(mu);
    cv.Wait(l, [&]() REQUIRES(mu) { return got.size() >= kInitialWindow; });
  }
  // Two round trips: a window the server gave back would have reached the
  // client, and what the client then sent the server.
  ASSERT_TRUE(client->Ping(std::chrono::seconds(30)).ok());
  ASSERT_TRUE(client->Ping(std::chrono::seconds(30)).ok());
  size_t held;
  {
    base::MutexLock l(mu);
    held = got.size();
  }
  EXPECT_EQ(held, kInitialWindow);
  // Room back bit by bit, as a consumer that wrote it on would give it.
  size_t given = 0;
  for (;;) {
    size_t have;
    bool over;
    {
      base::MutexLock l(mu);
      cv.Wait(l, [&]() REQUIRES(mu) { return got.size() > given || ended; });
      have = got.size();
      over = ended;
    }
    if (have > given) credit(have - given);
    given = have;
    if (over) break;
  }
  writer.join();
  base::MutexLock l(mu);
  EXPECT_TRUE(got == big) << got.size() << " of " << big.size();
}

// A peer that sends PINGs and never reads what comes back: the answers the
// loop cannot send pile up to a bound, and the session ends there; no
// thread waits on the peer meanwhile.
TEST(LoopSessionTest, APeerThatNeverReadsEndsTheSessionAtTheQueuesBound) {
  LoopServer ls;
  base::http::Client hc;
  auto conn = hc.DialRaw(ls.ts.Url("/")).value();
  ASSERT_TRUE(conn->Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n").ok());
  auto server = ls.Server();
  FrameWriter fw;
  Frame ping;
  ping.type = FrameType::kPing;
  std::string batch;
  for (uint32_t i = 0; i < 4096; ++i) {
    ping.ping_id = 2 * i + 1;
    batch += fw.Encode(ping).value();
  }
  // Far more answers than the bound and every socket buffer hold. The
  // ended session leaves its socket unread until it is dropped, so the
  // writer is stopped by closing its side.
  std::thread writer([&] {
    for (size_t sent = 0; sent < 4 * Session::kMaxQueuedBytes; sent += batch.size()) {
      if (!conn->Write(batch).ok()) break;
    }
  });
  server->CloseChan().Wait();
  conn->Close();
  writer.join();
  EXPECT_EQ(server->Err().code(), base::Code::kResourceExhausted) << server->Err().ToString();
}

}  // namespace
}  // namespace unicorv::machinery::util::httpstream::spdy
