// Answers detached from their handler: the handler thread goes back to the
// pool while the stream stays open, what is written later arrives in order,
// the connection goes on after the end, and a client that leaves fires
// `gone` — over HTTP/1.1 and HTTP/2, with a pool of one handler thread.
#include "base/http/detach.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/file.h"
#include "base/http/http.h"
#include "base/http/pool.h"
#include "base/http/test_util.h"
#include "base/stop.h"
#include "client/rest/http2_transport.h"

namespace unicorv::base::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::TestPki;
using testing::TestServer;
using testing::Text;

// "/stream" detaches its answer and hands it to the test; any other path
// answers its path.
struct Detacher {
  base::Mutex mu;
  base::CondVar cv;
  std::shared_ptr<DetachedStream> stream GUARDED_BY(mu);
  std::stop_token gone GUARDED_BY(mu);
  bool returned GUARDED_BY(mu) = false;

  Handler Handle() {
    return WithHandlerPool(
        [this](ServerRequest& r, ResponseWriter& w) {
          if (r.path != "/stream") {
            (void)w.Send(Text(200, r.path));
            return;
          }
          bh::fields h;
          h.set(bh::field::content_type, "text/plain");
          ASSERT_TRUE(w.StartStream(200, h).ok());
          auto s = DetachStream(w);
          ASSERT_TRUE(s);
          EXPECT_FALSE(DetachStream(w)) << "a second detach";
          base::MutexLock l(mu);
          stream = std::move(s);
          gone = r.gone;
          returned = true;
          cv.NotifyAll();
        },
        {.threads = 1, .max_threads = 1, .max_queued = 16});
  }
  // The stream once its handler returned.
  std::shared_ptr<DetachedStream> Wait() {
    base::MutexLock l(mu);
    EXPECT_TRUE(cv.WaitFor(l, 60s, [&]() REQUIRES(mu) { return returned; })) << "the handler never returned";
    return stream;
  }
  bool WaitGone() {
    std::stop_token g;
    {
      base::MutexLock l(mu);
      g = gone;
    }
    for (auto deadline = std::chrono::steady_clock::now() + 60s; !g.stop_requested();) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

TEST(DetachTest, Http1StreamOutlivesItsHandlerAndTheConnectionGoesOn) {
  Detacher d;
  TestServer ts(d.Handle());
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  RawConn a(ts.addr);
  a.Write("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  auto s = d.Wait();
  ASSERT_TRUE(s);
  // The one handler thread is free: another connection is answered.
  RawConn b(ts.addr);
  b.Write("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(b.Read().body(), "/other");
  std::vector<std::string> ended;
  s->OnEnd([&] { ended.push_back("end"); });
  EXPECT_TRUE(s->Write("one,"));
  EXPECT_TRUE(s->Write(""));
  EXPECT_TRUE(s->Write(std::string(100000, 'x')));
  s->Finish();
  EXPECT_EQ(ended, std::vector<std::string>{"end"});
  EXPECT_FALSE(s->Write("late"));
  auto res = a.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[bh::field::transfer_encoding], "chunked");
  EXPECT_EQ(res.body(), "one," + std::string(100000, 'x'));
  // Kept alive: the next request on the same connection.
  a.Write("GET /after HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(a.Read().body(), "/after");
}

TEST(DetachTest, Http1ClientLeavingFiresGoneAndFailsWrites) {
  Detacher d;
  TestServer ts(d.Handle());
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  auto s = [&] {
    RawConn a(ts.addr);
    a.Write("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
    return d.Wait();
  }();  // the client hangs up here
  ASSERT_TRUE(s);
  EXPECT_TRUE(d.WaitGone()) << "gone never fired after the client left";
  // Writes fail once the loop met the closed socket.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (s->Write(std::string(4096, 'x'))) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "writes to a client that left kept succeeding";
    std::this_thread::sleep_for(1ms);
  }
  s->Finish();
  // The server stops without waiting for anyone (the connection ended).
  EXPECT_TRUE(ts.server->Stop().ok());
}

TEST(DetachTest, Http2StreamOutlivesItsHandlerBesideOtherStreams) {
  TestPki pki;
  ServerOptions o;
  o.tls = pki.ServerFiles(false);
  o.http2 = true;
  Detacher d;
  TestServer ts(d.Handle(), o);
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  TlsFiles f;
  f.trusted_ca_pem = *base::ReadFile(pki.ca.cert_file);
  auto c = client::rest::NewTLSTransport({.tls = f});
  auto res = c->Do(client::rest::HTTPRequest{.method = "GET", .url = ts.Url("/stream", true)});
  ASSERT_TRUE(res.ok()) << res.status().ToString();
  EXPECT_EQ(res->status, 200);
  auto s = d.Wait();
  ASSERT_TRUE(s);
  // The same connection, the one handler thread: another stream is served.
  auto other = c->Do(client::rest::HTTPRequest{.method = "GET", .url = ts.Url("/other", true)});
  ASSERT_TRUE(other.ok()) << other.status().ToString();
  EXPECT_EQ(client::rest::ReadAll(*other->body).value_or("?"), "/other");
  // Past the stream's limit Write says so; OnRoom comes once the client read.
  base::Notification room;
  s->OnRoom([&] { room.Notify(); });
  const std::string big(300 << 10, 'y');
  EXPECT_FALSE(s->Write(big));
  std::string got;
  char buf[16 << 10];
  while (got.size() < big.size()) {
    auto r = res->body->Read(buf);
    ASSERT_TRUE(r.status.ok()) << r.status.ToString();
    got.append(buf, r.n);
  }
  EXPECT_TRUE(room.WaitFor(60s)) << "no room after the client read everything";
  EXPECT_TRUE(s->Write("end"));
  s->Finish();
  EXPECT_EQ(client::rest::ReadAll(*res->body).value_or("?"), "end");
  EXPECT_EQ(got, big);
}

}  // namespace
}  // namespace unicorv::base::http
