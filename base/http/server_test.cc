#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "base/http/body.h"
#include "base/http/http.h"
#include "base/http/pool.h"
#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/stop.h"

namespace unicorv::base::http {
namespace {

using testing::RawConn;
using testing::TestServer;
using testing::Text;

// Answers with the request's method, path, query, body and peer address.
void Echo(ServerRequest& r, ResponseWriter& w) {
  (void)w.Send(Text(200, std::string(r.msg.method_string()) + " " + r.path + "?" + r.raw_query + " " + r.msg.body() +
                             " " + r.conn.remote_addr));
}

TEST(ServerTest, KeepAliveAnswersPipelinedRequestsInOrder) {
  TestServer ts(Echo);
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  RawConn c(ts.addr);
  c.Write(
      "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody"
      "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  auto a = c.Read(), b = c.Read(), d = c.Read();
  EXPECT_EQ(a.body().substr(0, 13), "GET /a?x=1  1");
  EXPECT_EQ(b.body().substr(0, 12), "POST /b? bod");
  EXPECT_EQ(d.body().substr(0, 11), "PUT /c? abc");
  EXPECT_EQ(a[bh::field::content_length], std::to_string(a.body().size()));
  // Same connection, same peer address in every answer.
  std::string peer = a.body().substr(a.body().rfind(' ') + 1);
  EXPECT_NE(b.body().find(peer), std::string::npos);
  EXPECT_NE(d.body().find(peer), std::string::npos);
}

TEST(ServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  TestServer ts(Echo);
  ASSERT_TRUE(ts.error.ok());
  {
    RawConn c(ts.addr);
    c.Write("GET / HTTP/1.0\r\n\r\n");
    auto res = c.Read();
    EXPECT_EQ(res.version(), 10);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    RawConn c(ts.addr);
    c.Write("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto res = c.Read();
    EXPECT_TRUE(res.keep_alive());
    c.Write("GET /again HTTP/1.0\r\n\r\n");
    EXPECT_NE(c.Read().body().find("/again"), std::string::npos);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    RawConn c(ts.addr);
    c.Write("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_FALSE(c.Read().keep_alive());
    EXPECT_TRUE(c.ClosedByPeer());
  }
}

TEST(ServerTest, MalformedRequestsGet400AndClose) {
  TestServer ts(Echo);
  ASSERT_TRUE(ts.error.ok());
  const char* cases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nBad Header\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",  // HTTP/1.1 without Host
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET relative HTTP/1.1\r\nHost: h\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
  };
  for (const char* req : cases) {
    RawConn c(ts.addr);
    c.Write(req);
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 400) << req;
    EXPECT_FALSE(res.keep_alive()) << req;
    EXPECT_TRUE(c.ClosedByPeer()) << req;
  }
}

TEST(ServerTest, LimitsAnswer413And431) {
  ServerOptions o;
  o.max_header_bytes = 1024;
  o.max_body_bytes = 16;
  TestServer ts(Echo, o);
  ASSERT_TRUE(ts.error.ok());
  struct Case {
    std::string req;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b'), 413},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'c') +
           "\r\n0\r\n\r\n",
       413},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'd'), 200},
  };
  for (const auto& c : cases) {
    RawConn conn(ts.addr);
    conn.Write(c.req);
    auto res = conn.Read();
    EXPECT_EQ(res.result_int(), c.status) << c.req.substr(0, 60);
    if (c.status != 200) {
      EXPECT_TRUE(conn.ClosedByPeer());
    }
  }
  // A client that half-closes once its request is sent still gets the refusal.
  for (const auto& c : cases) {
    if (c.status == 200) continue;
    RawConn conn(ts.addr);
    conn.Write(c.req);
    conn.CloseWrite();
    EXPECT_EQ(conn.Read().result_int(), c.status) << "half-closed: " << c.req.substr(0, 60);
  }
}

TEST(ServerTest, ExpectContinue) {
  ServerOptions o;
  o.max_body_bytes = 16;
  TestServer ts(Echo, o);
  ASSERT_TRUE(ts.error.ok());
  {
    // Too large: refused before the client sends the body.
    RawConn c(ts.addr);
    c.Write("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.Read().result_int(), 413);
  }
  {
    RawConn c(ts.addr);
    c.Write("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    auto interim = c.Read();
    EXPECT_EQ(interim.result_int(), 100);
    c.Write("ok");
    auto res = c.Read();
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_NE(res.body().find(" ok "), std::string::npos);
  }
  {
    RawConn c(ts.addr);
    c.Write("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: something-else\r\n\r\nok");
    EXPECT_EQ(c.Read().result_int(), 417);
  }
}

TEST(ServerTest, HandlerWithoutAnswerOrThrowingGets500AndHeadGetsNoBody) {
  TestServer ts([](ServerRequest& r, ResponseWriter& w) {
    if (r.path == "/silent") return;
    if (r.path == "/throws") throw std::runtime_error("handler bug");
    if (r.msg.method() == bh::verb::head && r.path == "/announced") {
      Response res = Text(200, "");
      res.content_length(12345);
      (void)w.Send(std::move(res));
      return;
    }
    (void)w.Send(Text(200, "twelve bytes"));
  });
  ASSERT_TRUE(ts.error.ok());
  RawConn c(ts.addr);
  c.Write("GET /silent HTTP/1.1\r\nHost: h\r\n\r\n");
  auto res = c.Read();
  EXPECT_EQ(res.result_int(), 500);
  EXPECT_EQ(res.body(), "500 Internal Server Error\n");
  c.Write("HEAD / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto head = c.Read(/*head=*/true);
  EXPECT_EQ(head[bh::field::content_length], "12");
  EXPECT_EQ(c.Read().body(), "twelve bytes");  // no stray body bytes before it
  {
    RawConn t(ts.addr);
    t.Write("GET /throws HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(t.Read().result_int(), 500);
    EXPECT_TRUE(t.ClosedByPeer());
  }
  c.Write("HEAD /announced HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.Read(/*head=*/true)[bh::field::content_length], "12345");
}

TEST(ServerTest, StreamsChunksAsWritten) {
  Notification first_read;
  TestServer ts([&](ServerRequest& r, ResponseWriter& w) {
    bh::fields h;
    h.set(bh::field::content_type, "application/json");
    ASSERT_TRUE(w.StartStream(200, h).ok());
    ASSERT_TRUE(w.WriteChunk("first").ok());
    first_read.Wait();  // the client got "first" while the answer is open
    ASSERT_TRUE(w.WriteChunk("second").ok());
    EXPECT_FALSE(w.Send(Text(200, "late")).ok());
  });
  ASSERT_TRUE(ts.error.ok());
  Client client;
  auto s = client.Open(ts.Url("/watch"), Request{bh::verb::get, "/", 11});
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  EXPECT_EQ((*s)->Head().result_int(), 200);
  EXPECT_EQ((*s)->Head()[bh::field::content_type], "application/json");
  EXPECT_EQ((*s)->Head()[bh::field::transfer_encoding], "chunked");
  auto a = (*s)->Next();
  ASSERT_TRUE(a.ok()) << a.status().ToString();
  EXPECT_EQ(*a, "first");
  first_read.Notify();
  std::string rest;
  for (;;) {
    auto b = (*s)->Next();
    ASSERT_TRUE(b.ok()) << b.status().ToString();
    if (b->empty()) break;
    rest += *b;
  }
  EXPECT_EQ(rest, "second");
}

TEST(ServerTest, StreamToHttp10EndsWithTheConnection) {
  TestServer ts([](ServerRequest&, ResponseWriter& w) {
    ASSERT_TRUE(w.StartStream(200, {}).ok());
    (void)w.WriteChunk("abc");
    (void)w.WriteChunk("def");
  });
  ASSERT_TRUE(ts.error.ok());
  RawConn c(ts.addr);
  c.Write("GET / HTTP/1.0\r\n\r\n");
  std::string all = c.ReadToEnd();
  EXPECT_EQ(all.substr(0, 8), "HTTP/1.0");
  EXPECT_EQ(all.find("chunked"), std::string::npos);
  EXPECT_EQ(all.substr(all.size() - 8), "\r\nabcdef");
}

TEST(ServerTest, StreamCutByAThrowIsNotEnded) {
  TestServer ts([](ServerRequest&, ResponseWriter& w) {
    ASSERT_TRUE(w.StartStream(200, {}).ok());
    ASSERT_TRUE(w.WriteChunk("x").ok());
    throw std::runtime_error("handler bug");
  });
  ASSERT_TRUE(ts.error.ok());
  Client client;
  auto s = client.Open(ts.Url("/"), Request{bh::verb::get, "/", 11});
  ASSERT_TRUE(s.ok());
  auto first = (*s)->Next();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "x");
  EXPECT_FALSE((*s)->Next().ok());
}

TEST(ServerTest, ClientHangingUpMidStreamFiresGone) {
  Notification gone, started;
  TestServer ts([&](ServerRequest& r, ResponseWriter& w) {
    ASSERT_TRUE(w.StartStream(200, {}).ok());
    ASSERT_TRUE(w.WriteChunk("x").ok());
    started.Notify();
    std::stop_callback cb(r.gone, [&] { gone.Notify(); });
    gone.Wait();
  });
  ASSERT_TRUE(ts.error.ok());
  {
    Client client;
    auto s = client.Open(ts.Url("/"), Request{bh::verb::get, "/", 11});
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(*(*s)->Next(), "x");
    started.Wait();
  }  // dropping the unfinished stream closes its connection
  gone.Wait();
  EXPECT_TRUE(gone.HasBeenNotified());
}

TEST(ServerTest, StopEndsOpenStreamsAndWaits) {
  Notification started;
  std::atomic<bool> handler_done{false};
  TestServer ts([&](ServerRequest& r, ResponseWriter& w) {
    ASSERT_TRUE(w.StartStream(200, {}).ok());
    ASSERT_TRUE(w.WriteChunk("x").ok());
    started.Notify();
    while (!r.gone.stop_requested()) base::SleepFor(r.gone, std::chrono::hours(1));
    handler_done = true;
  });
  ASSERT_TRUE(ts.error.ok());
  Client client;
  auto s = client.Open(ts.Url("/"), Request{bh::verb::get, "/", 11});
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(*(*s)->Next(), "x");
  started.Wait();
  EXPECT_TRUE(ts.server->Stop().ok());
  EXPECT_TRUE(handler_done);
  // The stream was cut, not ended: the reader must not take it as complete.
  auto next = (*s)->Next();
  EXPECT_FALSE(next.ok());
}

// The time-outs run on a fake clock: a test sees the deadline armed, moves
// the clock to just before it (nothing happens) and then onto it.
TEST(ServerTest, IdleTimeoutClosesAKeptAliveConnection) {
  base::clock::FakeClock clock;
  ServerOptions o;
  o.idle_timeout = std::chrono::seconds(10);
  o.clock = &clock;
  TestServer ts(Echo, o);
  ASSERT_TRUE(ts.error.ok());
  RawConn idle(ts.addr);
  idle.Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(idle.Read().result_int(), 200);
  clock.BlockUntilWaiters(1);  // the wait for the next request
  clock.Step(std::chrono::seconds(9));
  EXPECT_EQ(clock.Waiters(), 1u) << "closed before its time-out";
  clock.Step(std::chrono::seconds(1));
  EXPECT_EQ(clock.Waiters(), 0u);
  EXPECT_TRUE(idle.ClosedByPeer());
}

// On the real clock the idle limit is the kernel's (a poll), not a timer;
// it still closes a kept-alive connection that stays idle.
TEST(ServerTest, IdleTimeoutOnTheRealClock) {
  ServerOptions o;
  o.idle_timeout = std::chrono::milliseconds(200);
  TestServer ts(Echo, o);
  ASSERT_TRUE(ts.error.ok());
  RawConn idle(ts.addr);
  idle.Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(idle.Read().result_int(), 200);
  EXPECT_TRUE(idle.ClosedByPeer());  // blocks until the server closes it
}

TEST(ServerTest, ReadTimeoutClosesAConnectionThatNeverFinishesItsRequest) {
  base::clock::FakeClock clock;
  ServerOptions o;
  o.idle_timeout = std::chrono::seconds(0);  // none: the only deadline is the read's
  o.read_timeout = std::chrono::seconds(10);
  o.clock = &clock;
  TestServer ts(Echo, o);
  ASSERT_TRUE(ts.error.ok());
  RawConn slow(ts.addr);
  slow.Write("GET / HTTP/1.1\r\nHost:");  // never finishes its header
  clock.BlockUntilWaiters(1);
  clock.Step(std::chrono::seconds(9));
  EXPECT_EQ(clock.Waiters(), 1u) << "closed before its time-out";
  clock.Step(std::chrono::seconds(1));
  // The read ends when the server gives up; it gets no answer.
  EXPECT_TRUE(slow.ClosedByPeer());
}

// The header's own limit; the body then has what is left of the request's.
TEST(ServerTest, ReadHeaderTimeoutBoundsTheHeaderAndLeavesTheRestToTheBody) {
  base::clock::FakeClock clock;
  ServerOptions o;
  o.idle_timeout = std::chrono::seconds(0);
  o.read_header_timeout = std::chrono::seconds(3);
  o.read_timeout = std::chrono::seconds(10);
  o.clock = &clock;
  TestServer ts(Echo, o);
  ASSERT_TRUE(ts.error.ok());
  {
    RawConn slow(ts.addr);
    slow.Write("GET / HTTP/1.1\r\nHost:");  // never finishes its header
    clock.BlockUntilWaiters(1);
    clock.Step(std::chrono::seconds(2));
    EXPECT_EQ(clock.Waiters(), 1u) << "closed before its time-out";
    clock.Step(std::chrono::seconds(1));
    EXPECT_TRUE(slow.ClosedByPeer());
  }
  {
    RawConn body(ts.addr);
    body.Write("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    // The interim answer comes once the header is read and the body's limit armed.
    EXPECT_EQ(body.Read().result_int(), 100);
    ASSERT_EQ(clock.Waiters(), 1u);
    clock.Step(std::chrono::seconds(9));
    EXPECT_EQ(clock.Waiters(), 1u) << "the header's limit cut the body";
    body.Write("o");
    clock.Step(std::chrono::seconds(1));
    EXPECT_TRUE(body.ClosedByPeer());
  }
}

// A fake clock that counts the timers armed, so a test knows when the
// server has read what it sent and armed its next wait. An arm is counted
// before its timer is registered: a timer seen among the waiters is always
// counted already (counted after, a test could take its count too early and
// mistake that arm for a later one).
class ArmCountingClock : public base::clock::FakeClock {
 public:
  std::unique_ptr<base::clock::Timer> AfterFunc(base::clock::Duration d, std::function<void()> fn) override {
    {
      base::MutexLock l(mu_);
      ++arms_;
      cv_.NotifyAll();
    }
    return FakeClock::AfterFunc(d, std::move(fn));
  }
  int Arms() {
    base::MutexLock l(mu_);
    return arms_;
  }
  // False when none came within a bound far past any loaded machine's.
  bool WaitArmsAbove(int n) {
    base::MutexLock l(mu_);
    return cv_.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(mu_) { return arms_ > n; });
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int arms_ GUARDED_BY(mu_) = 0;
};

// Once a request has begun, each wait for its next bytes is bounded on its
// own, in the header and in the body, far below the whole request's limit:
// bytes that keep coming keep the connection, a stall closes it.
TEST(ServerTest, PerReadTimeoutClosesARequestThatStallsMidwayAndSparesOneThatTrickles) {
  struct Case {
    const char* name;
    std::string begin;  // after it the server waits for more of this request
    int status_first;   // an answer the client reads before the wait (100), or 0
    std::string more;   // a later piece, still not the whole request
  } cases[] = {
      {"header", "GET / HTTP/1.1\r\nHost:", 0, " h\r\nX-A: b"},
      {"body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 8\r\nExpect: 100-continue\r\n\r\n", 100, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArmCountingClock clock;
    ServerOptions o;
    o.idle_timeout = std::chrono::seconds(0);
    o.read_timeout = std::chrono::seconds(60);
    o.per_read_timeout = std::chrono::seconds(5);
    o.clock = &clock;
    TestServer ts(Echo, o);
    ASSERT_TRUE(ts.error.ok());
    RawConn conn(ts.addr);
    conn.Write(c.begin);
    if (c.status_first != 0) EXPECT_EQ(conn.Read().result_int(), c.status_first);
    clock.BlockUntilWaiters(1);
    clock.Step(std::chrono::seconds(4));
    ASSERT_EQ(clock.Waiters(), 1u) << "closed before its time-out";
    const int armed = clock.Arms();
    conn.Write(c.more);
    ASSERT_TRUE(clock.WaitArmsAbove(armed)) << "no wait armed after the bytes came";
    clock.BlockUntilWaiters(1);  // the new wait registered, the old one gone before it
    clock.Step(std::chrono::seconds(4));
    EXPECT_EQ(clock.Waiters(), 1u) << "the wait did not start again with the bytes that came";
    clock.Step(std::chrono::seconds(1));  // 9 s in: a stall, well before the request's 60 s
    EXPECT_TRUE(conn.ClosedByPeer());
  }
}

TEST(ServerTest, WriteTimeoutCutsAStalledReaderOnly) {
  base::clock::FakeClock clock;
  ServerOptions o;
  o.write_timeout = std::chrono::seconds(1);
  o.clock = &clock;
  // Stalled: the client never reads, so the kernel's buffers fill and a
  // write blocks. Moving: chunks whose writes are each quick but that
  // together outlast the time-out, the clock moving between them.
  std::atomic<int> stalled_status{-1};
  Notification stalled_done;
  TestServer ts(
      [&](ServerRequest& r, ResponseWriter& w) {
        ASSERT_TRUE(w.StartStream(200, {}).ok());
        if (r.path == "/stalled") {
          std::string chunk(64 << 10, 'x');
          int i = 0;
          for (; i < 1024 && w.WriteChunk(chunk).ok(); i++) {
          }
          stalled_status = i;
          stalled_done.Notify();
          return;
        }
        for (int i = 0; i < 15; i++) {
          clock.Step(std::chrono::milliseconds(100));
          ASSERT_TRUE(w.WriteChunk("tick").ok());
        }
      },
      o);
  ASSERT_TRUE(ts.error.ok());
  RawConn moving(ts.addr);
  moving.Write("GET /moving HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string ticks;
  for (int i = 0; i < 15; i++) ticks += "tick";
  EXPECT_EQ(moving.Read().body(), ticks);

  RawConn stalled(ts.addr);
  stalled.Write("GET /stalled HTTP/1.1\r\nHost: h\r\n\r\n");
  // Each move passes the deadline of the write in progress, if any; once a
  // write blocks for good, the next move cuts it.
  while (!stalled_done.WaitFor(std::chrono::milliseconds(20))) clock.Step(std::chrono::seconds(1));
  EXPECT_LT(stalled_status.load(), 1024) << "the write to a reader that stopped never failed";
}

// A whole answer made on a pool thread that the socket does not take at
// once goes out from the connection's loop: a client that reads it slowly,
// or not at all, holds no handler thread. With one thread in all, another
// connection is answered while the first client reads nothing, and the
// first then gets everything it asked for, in order.
TEST(ServerTest, AnAnswerAClientDoesNotReadHoldsNoHandlerThread) {
  const std::string big(32 << 20, 'b');
  HandlerPool pool = testing::OneThreadPool();
  TestServer ts(WithHandlerPool(
                    [&](ServerRequest& r, ResponseWriter& w) { (void)w.Send(Text(200, r.path == "/big" ? big : r.path)); },
                    pool));
  ASSERT_TRUE(ts.error.ok());
  RawConn slow(ts.addr);
  slow.Write("GET /big HTTP/1.1\r\nHost: h\r\n\r\nHEAD /big HTTP/1.1\r\nHost: h\r\n\r\n"
             "GET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  pollfd began{.fd = slow.fd(), .events = POLLIN};
  ASSERT_EQ(::poll(&began, 1, 60000), 1) << "the large answer never began";
  RawConn other(ts.addr);
  other.Write("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  pollfd answered{.fd = other.fd(), .events = POLLIN};
  EXPECT_EQ(::poll(&answered, 1, 60000), 1) << "no answer while a client read nothing";
  // (Reading the slow client's answer frees a thread held for it, if any.)
  auto res = slow.Read();
  EXPECT_EQ(res.body().size(), big.size());
  EXPECT_TRUE(res.body() == big);
  auto head = slow.Read(true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[bh::field::content_length], std::to_string(big.size()));
  EXPECT_EQ(slow.Read().body(), "/next");
  EXPECT_TRUE(slow.ClosedByPeer());
  EXPECT_EQ(other.Read().body(), "/other");
}

// A whole answer leaves as it is sent, not when its handler returns: the
// time-out filter answers at the deadline while the handler still runs.
TEST(ServerTest, AnAnswerLeavesWhileItsHandlerStillRuns) {
  Notification release;
  TestServer ts([&](ServerRequest&, ResponseWriter& w) {
    (void)w.Send(Text(504, "late"));
    EXPECT_TRUE(release.WaitFor(std::chrono::seconds(120)));
  });
  ASSERT_TRUE(ts.error.ok());
  RawConn c(ts.addr);
  c.Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  pollfd answered{.fd = c.fd(), .events = POLLIN};
  EXPECT_EQ(::poll(&answered, 1, 60000), 1) << "the answer waited for its handler's end";
  release.Notify();
  EXPECT_EQ(c.Read().body(), "late");
}

TEST(ServerTest, ServeConnTakesAPeekedDescriptor) {
  auto s = Server::New(Echo);
  ASSERT_TRUE(s.ok());
  auto lfd = Listen("127.0.0.1:0");
  ASSERT_TRUE(lfd.ok());
  RawConn c(LocalAddress(*lfd));
  c.Write("GET /peeked HTTP/1.1\r\nHost: h\r\n\r\n");
  int fd = ::accept(*lfd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  char peek[3];
  ASSERT_EQ(::recv(fd, peek, sizeof(peek), MSG_PEEK), 3);
  std::atomic<int> closed{0};
  (*s)->ServeConn(fd, [&] { closed++; });
  EXPECT_NE(c.Read().body().find("GET /peeked"), std::string::npos);
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE((*s)->Stop().ok());
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_EQ(closed, 1);
  // Once stopped a handed-over descriptor is closed at once, and Serve
  // returns without accepting.
  RawConn late(LocalAddress(*lfd));
  fd = ::accept(*lfd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  (*s)->ServeConn(fd, [&] { closed++; });
  EXPECT_EQ(closed, 2);
  EXPECT_TRUE(late.ClosedByPeer());
  EXPECT_TRUE((*s)->Serve(*lfd).ok());
  ::close(*lfd);
}

TEST(ServerTest, WaitAnswersDeadlineExceededWhileAHandlerIgnoresTheStop) {
  Notification entered, release;
  TestServer ts([&](ServerRequest&, ResponseWriter& w) {
    entered.Notify();
    release.Wait();  // deaf to `gone`
    (void)w.Send(PlainError(200, "late"));
  });
  ASSERT_TRUE(ts.error.ok());
  std::thread caller([&] {
    Client client;
    (void)client.Do(ts.Url("/"), Request{bh::verb::get, "/", 11});
  });
  entered.Wait();
  ts.server->RequestStop();
  EXPECT_EQ(ts.server->Wait(std::chrono::milliseconds(20)).code(), base::Code::kDeadlineExceeded);
  release.Notify();
  EXPECT_TRUE(ts.server->Wait(Server::Clock::time_point::max()).ok());
  caller.join();
}

TEST(ServerTest, ListensOnIpv6) {
  auto lfd = Listen("[::1]:0");
  if (!lfd.ok()) GTEST_SKIP() << "no IPv6 loopback: " << lfd.status().ToString();
  ::close(*lfd);
  TestServer ts(Echo, {}, "[::1]:0");
  ASSERT_TRUE(ts.error.ok());
  EXPECT_EQ(ts.addr.substr(0, 6), "[::1]:");
  Client client;
  auto res = client.Do(ts.Url("/v6"), Request{bh::verb::get, "/", 11});
  ASSERT_TRUE(res.ok()) << res.status().ToString();
  EXPECT_NE(res->body().find(" [::1]:"), std::string::npos);
}

// Server::New without a descriptor left to open: exits 0 when it answers a
// Status.
[[noreturn]] void NewWithoutDescriptors() {
  // Under UndefinedBehaviorSanitizer a type not yet confirmed is probed
  // through a pipe, which a process without descriptors cannot open: the
  // type checks the failing Server::New makes (the handler's target lookups,
  // an error Status made, copied and dropped) are made once while
  // descriptors are left, so that what follows meets confirmed ones.
  {
    Handler probe(Echo);
    if (probe.target<internal::PoolHandler>() != nullptr || probe.target<internal::PolicyHandler>() != nullptr) {
      _exit(3);
    }
    base::Status st = base::ErrnoStatus(EMFILE, "probe");
    base::Status copy = st;
    if (copy.ok()) _exit(3);
  }
  struct rlimit none = {0, 0};
  if (::setrlimit(RLIMIT_NOFILE, &none) != 0) _exit(2);
  auto s = Server::New(Echo);
  _exit(s.ok() ? 1 : 0);
}

TEST(ServerTest, NewAnswersAStatusWhenOutOfDescriptors) {
  // In a process of its own, started afresh: the limit is the process's,
  // and descriptors earlier tests of this binary left open (a shared loop's)
  // would let New succeed without opening any.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(NewWithoutDescriptors(), ::testing::ExitedWithCode(0), "");
}

TEST(ServerTest, NewRejectsUnloadableTls) {
  ServerOptions o;
  o.tls = TlsFiles{.cert_file = "/nonexistent.crt", .key_file = "/nonexistent.key"};
  EXPECT_FALSE(Server::New(Echo, o).ok());
  EXPECT_FALSE(Server::New(nullptr).ok());
}

}  // namespace
}  // namespace unicorv::base::http
