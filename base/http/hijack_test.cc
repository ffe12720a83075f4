/*
 * Runs ResponseWriter::Hijack against live test servers, with raw sockets or an OpenSSL session as
 * the client where the exact bytes matter. EchoUpgrade is the handler shared by three of the
 * tests; the others bring lambdas of their own. Where the takeover succeeds, the handler writes
 * its answer straight onto the connection and ends the session by returning, which drops it.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <thread>

#include "base/http/http.h"
#include "base/http/pool.h"
#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/stop.h"

namespace unicorv::base::http {
namespace {

using testing::RawConn;
using testing::TestPki;
using testing::TestServer;

constexpr std::string_view kSwitching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";

// Takes the connection over, answers 101 and echoes every byte until the
// client ends; closes when the server stops.
void EchoUpgrade(ServerRequest& r, ResponseWriter& w) {
  auto conn = w.Hijack();
  ASSERT_TRUE(conn.ok()) << conn.status().ToString();
  // Declared after conn, so it is destroyed first: its destructor waits for a callback running on
  // another thread, and conn is still there for Close. Without that Close, a stop would not wake a
  // handler blocked in Read.
  std::stop_callback close_on_stop(r.gone, [&] { (*conn)->Close(); });
  ASSERT_TRUE((*conn)->Write(kSwitching).ok());
  char buf[256];
  for (;;) {
    auto n = (*conn)->Read(buf, sizeof(buf));
    // 0 is the client's end and an error is what Close leaves behind; both end the session.
    if (!n.ok() || *n == 0) return;
    if (!(*conn)->Write(std::string_view(buf, *n)).ok()) return;
  }
}

TEST(HijackTest, TakesTheConnectionWithTheBytesReadAhead) {
  TestServer ts(EchoUpgrade);
  ASSERT_TRUE(ts.error.ok());
  RawConn c(ts.addr);
  // The first echoed bytes came with the request, so the server had them
  // buffered already.
  c.Write("GET /up HTTP/1.1\r\nHost: h\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nearly");
  auto res = c.Read(/*head=*/true);
  EXPECT_EQ(res.result_int(), 101);
  c.Write("-late");
  std::string got;
  // TCP may split or join the two echoes, so parts are gathered until 10 bytes are in: 5 of
  // "early" and 5 of "-late".
  while (got.size() < 10) {
    std::string part = c.ReadSome();
    ASSERT_FALSE(part.empty());
    got += part;
  }
  EXPECT_EQ(got, "early-late");
}

TEST(HijackTest, OverTls) {
  TestPki pki;
  ServerOptions o;
  o.tls = pki.ServerFiles(false);
  TestServer ts(EchoUpgrade, o);
  ASSERT_TRUE(ts.error.ok());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  RawConn c(ts.addr);
  // The descriptor stays with RawConn: SSL_set_fd does not make SSL_free close it.
  SSL_set_fd(ssl, c.fd());
  ASSERT_EQ(SSL_connect(ssl), 1);
  std::string req = "GET /up HTTP/1.1\r\nHost: h\r\n\r\nping";
  ASSERT_GT(SSL_write(ssl, req.data(), static_cast<int>(req.size())), 0);
  std::string got;
  char buf[512];
  // The 101 and the echo are two writes and may come in separate TLS records, so one SSL_read need
  // not bring both.
  while (got.find("ping") == std::string::npos) {
    int n = SSL_read(ssl, buf, sizeof(buf));
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, std::string(kSwitching) + "ping");
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

// A session on a taken-over connection lasts as long as its peer: its
// thread leaves the handlers' budget, so a server of one handler thread
// serves two sessions at once, each waiting for the other; a request past
// the budget would queue behind the first for ever.
TEST(HijackTest, TakenOverSessionsLeaveTheHandlersBudget) {
  base::Mutex mu;
  base::CondVar cv;
  int sessions = 0;
  Handler both_at_once = [&](ServerRequest&, ResponseWriter& w) {
    auto conn = w.Hijack();
    ASSERT_TRUE(conn.ok()) << conn.status().ToString();
    bool both;
    {
      base::MutexLock l(mu);
      ++sessions;
      cv.NotifyAll();
      // The first session counts 1 and waits; the second makes it 2 and wakes it. After 30 seconds
      // alone, a session answers 500, which fails the 101 checks below instead of hanging the
      // test.
      both = cv.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(mu) { return sessions >= 2; });
    }
    (void)(*conn)->Write(both ? kSwitching : "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
  };
  HandlerPool pool = testing::OneThreadPool();
  TestServer ts(WithHandlerPool(both_at_once, pool));
  ASSERT_TRUE(ts.error.ok());
  RawConn a(ts.addr), b(ts.addr);
  const std::string up = "GET /up HTTP/1.1\r\nHost: h\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
  a.Write(up);
  b.Write(up);
  EXPECT_EQ(a.Read(/*head=*/true).result_int(), 101);
  EXPECT_EQ(b.Read(/*head=*/true).result_int(), 101);
}

TEST(HijackTest, RefusedOnceTheAnswerStarted) {
  TestServer ts([](ServerRequest&, ResponseWriter& w) {
    ASSERT_TRUE(w.StartStream(200, {}).ok());
    auto conn = w.Hijack();
    EXPECT_EQ(conn.status().code(), Code::kFailedPrecondition);
    (void)w.WriteChunk("still a stream");
  });
  ASSERT_TRUE(ts.error.ok());
  Client client;
  auto res = client.Do(ts.Url("/"), Request{bh::verb::get, "/", 11});
  ASSERT_TRUE(res.ok()) << res.status().ToString();
  EXPECT_EQ(res->body(), "still a stream");
  // ResponseRecorder keeps the base class's Hijack, which refuses even before an answer has
  // started.
  ResponseRecorder rec;
  EXPECT_EQ(rec.Hijack().status().code(), Code::kFailedPrecondition);
}

TEST(HijackTest, ReadTimeOutLeavesTheConnectionUsable) {
  base::clock::FakeClock clock;
  ServerOptions o;
  o.clock = &clock;
  // An idle timer on the same clock could count as a waiter and let BlockUntilWaiters(1) pass
  // before the handler's read has begun.
  o.idle_timeout = std::chrono::milliseconds(0);
  std::atomic<int> timeouts{0};
  TestServer ts(
      [&](ServerRequest&, ResponseWriter& w) {
        auto conn = w.Hijack();
        ASSERT_TRUE(conn.ok());
        (*conn)->SetReadTimeout(std::chrono::seconds(5));
        ASSERT_TRUE((*conn)->Write("ready").ok());
        char buf[16];
        auto n = (*conn)->Read(buf, sizeof(buf));
        EXPECT_EQ(n.status().code(), Code::kDeadlineExceeded) << n.status().ToString();
        if (!n.ok()) ++timeouts;
        n = (*conn)->Read(buf, sizeof(buf));
        ASSERT_TRUE(n.ok());
        ASSERT_TRUE((*conn)->Write(std::string_view(buf, *n)).ok());
      },
      o);
  ASSERT_TRUE(ts.error.ok());
  RawConn c(ts.addr);
  c.Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.ReadSome(), "ready");
  // Stepping before the read waits on the clock would lose the step: a read begun at 5 s would
  // have its deadline at 10 s, which nothing here reaches.
  clock.BlockUntilWaiters(1);
  clock.Step(std::chrono::seconds(5));
  clock.BlockUntilWaiters(1);  // the second read's
  // The count is settled by now, as the handler raises it before its second read starts to wait.
  EXPECT_EQ(timeouts.load(), 1);
  c.Write("x");
  EXPECT_EQ(c.ReadSome(), "x");
}

TEST(HijackTest, ShutdownFiresGoneAndTheTakerCloses) {
  TestServer ts(EchoUpgrade);
  ASSERT_TRUE(ts.error.ok());
  RawConn c(ts.addr);
  c.Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string head;
  while (head.size() < kSwitching.size()) head += c.ReadSome();
  EXPECT_EQ(head, kSwitching);
  // Returns only once the handler, blocked in Read, has closed and returned.
  ASSERT_TRUE(ts.server->Stop().ok());
  EXPECT_EQ(c.ReadToEnd(), "");
}

}  // namespace
}  // namespace unicorv::base::http
