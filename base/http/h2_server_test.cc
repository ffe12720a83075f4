// HTTP/2 serving, driven by the REST client's HTTP/2 transport and by curl.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/http/body.h"
#include "base/http/http.h"
#include "base/http/pool.h"
#include "base/http/test_util.h"
#include "base/stop.h"
#include "client/rest/http2_transport.h"

namespace unicorv::base::http {
namespace {

using client::rest::HTTPRequest;
using client::rest::ReadAll;
using testing::TestPki;
using testing::TestServer;
using testing::Text;

class H2Test : public ::testing::Test {
 protected:
  ServerOptions Options() {
    ServerOptions o;
    o.tls = pki.ServerFiles(false);
    o.http2 = true;
    return o;
  }
  std::shared_ptr<client::rest::HTTPClient> Client() {
    TlsFiles f;
    f.trusted_ca_pem = *base::ReadFile(pki.ca.cert_file);
    return client::rest::NewTLSTransport({.tls = f});
  }
  // The body of a 200 answer, or the failure.
  static base::Result<std::string> Fetch(client::rest::HTTPClient& c, const std::string& url,
                                         std::string method = "GET",
                                         std::shared_ptr<const std::string> body = nullptr) {
    HTTPRequest req{.method = std::move(method), .url = url, .body = std::move(body)};
    UNICORV_ASSIGN_OR_RETURN(auto res, c.Do(req));
    auto all = ReadAll(*res.body);
    if (res.status != 200) return base::Internal("status " + std::to_string(res.status) + ": " + all.value_or(""));
    return all;
  }
  // curl's whole output (-i: the answer's header too), or "" when it failed.
  static std::string Curl(const std::string& args) { return Shell("curl -sS -i " + args); }
  static std::string Shell(const std::string& cmd) { return testing::Shell(cmd); }

  TestPki pki;
};

// Bytes that tell where each one stood: a body cut, doubled or mixed
// with another stream's at a frame or record boundary does not match.
std::string Patterned(size_t n, const std::string& seed) {
  std::string out;
  out.reserve(n + 32);
  for (size_t i = 0; out.size() < n; ++i) out += seed + ":" + std::to_string(i) + ";";
  out.resize(n);
  return out;
}

// Answers "<version> <method> <path>?<query> <body size> <peer>"; /big and
// /bigstream a patterned body (whole, or streamed in uneven chunks).
void Echo(ServerRequest& r, ResponseWriter& w) {
  if (r.path == "/big") {
    (void)w.Send(Text(200, Patterned(3 << 20, r.raw_query)));
    return;
  }
  if (r.path == "/bigstream") {
    const std::string body = Patterned(1 << 20, r.raw_query);
    if (!w.StartStream(200, {}).ok()) return;
    for (size_t off = 0, n = 1; off < body.size(); off += n, n = n * 3 % 70001 + 1) {
      if (!w.WriteChunk(std::string_view(body).substr(off, n)).ok()) return;
    }
    return;
  }
  (void)w.Send(Text(200, std::to_string(r.msg.version()) + " " + std::string(r.msg.method_string()) + " " + r.path +
                             "?" + r.raw_query + " " + std::to_string(r.msg.body().size()) + " " +
                             r.conn.remote_addr));
}

std::string Peer(const std::string& echo) { return echo.substr(echo.rfind(' ') + 1); }

TEST_F(H2Test, RequestsAndLargeBodiesShareOneConnection) {
  TestServer ts(Echo, Options());
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  auto c = Client();
  auto first = Fetch(*c, ts.Url("/a?x=1", true));
  ASSERT_TRUE(first.ok()) << first.status().ToString();
  EXPECT_EQ(first->substr(0, 19), "20 GET /a?x=1 0 127");
  // Beyond every flow-control window, both ways.
  auto big = std::make_shared<const std::string>(3 << 20, 'x');
  auto put = Fetch(*c, ts.Url("/up", true), "PUT", big);
  ASSERT_TRUE(put.ok()) << put.status().ToString();
  EXPECT_EQ(put->substr(0, 20), "20 PUT /up? 3145728 ");
  EXPECT_EQ(Fetch(*c, ts.Url("/big?only", true)).value_or("?"), Patterned(3 << 20, "only"));
  {
    // Whole and streamed answers at once: their DATA frames interleave in
    // the connection's batches.
    constexpr int kBig = 4;
    std::vector<std::string> whole(kBig), streamed(kBig);
    std::vector<std::thread> fetches;
    for (int i = 0; i < kBig; ++i) {
      fetches.emplace_back([&, i] { whole[i] = Fetch(*c, ts.Url("/big?w" + std::to_string(i), true)).value_or("?"); });
      fetches.emplace_back(
          [&, i] { streamed[i] = Fetch(*c, ts.Url("/bigstream?s" + std::to_string(i), true)).value_or("?"); });
    }
    for (auto& t : fetches) t.join();
    for (int i = 0; i < kBig; ++i) {
      EXPECT_TRUE(whole[i] == Patterned(3 << 20, "w" + std::to_string(i))) << "whole answer " << i;
      EXPECT_TRUE(streamed[i] == Patterned(1 << 20, "s" + std::to_string(i))) << "streamed answer " << i;
    }
  }

  constexpr int kN = 100;
  std::vector<std::string> got(kN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&, i] {
      got[i] = Fetch(*c, ts.Url("/n" + std::to_string(i), true)).value_or("failed");
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> peers{Peer(*first), Peer(*put)};
  for (int i = 0; i < kN; ++i) {
    EXPECT_EQ(got[i].substr(0, 10 + std::to_string(i).size()), "20 GET /n" + std::to_string(i) + "?") << got[i];
    peers.insert(Peer(got[i]));
  }
  EXPECT_EQ(peers.size(), 1u);
}

TEST_F(H2Test, StreamedChunksArriveAsWritten) {
  Notification first_read;
  TestServer ts(
      [&](ServerRequest&, ResponseWriter& w) {
        bh::fields h;
        h.set(bh::field::content_type, "application/json");
        h.set(bh::field::connection, "keep-alive");  // an HTTP/1.1 field; not sent over HTTP/2
        ASSERT_TRUE(w.StartStream(200, h).ok());
        ASSERT_TRUE(w.WriteChunk("first").ok());
        first_read.Wait();
        ASSERT_TRUE(w.WriteChunk("second").ok());
        EXPECT_FALSE(w.Send(Text(200, "late")).ok());
      },
      Options());
  ASSERT_TRUE(ts.error.ok());
  auto c = Client();
  auto res = c->Do(HTTPRequest{.method = "GET", .url = ts.Url("/watch", true)});
  ASSERT_TRUE(res.ok()) << res.status().ToString();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header.Get("Content-Type"), "application/json");
  char buf[64];
  auto first = res->body->Read(buf);
  ASSERT_TRUE(first.status.ok()) << first.status.ToString();
  EXPECT_EQ(std::string(buf, first.n), "first");
  first_read.Notify();
  EXPECT_EQ(ReadAll(*res->body).value_or("?"), "second");
}

TEST_F(H2Test, GoneFiresWhenTheClientResetsTheStream) {
  Notification started, saw_gone;
  TestServer ts(
      [&](ServerRequest& r, ResponseWriter& w) {
        if (r.path != "/wait") return Echo(r, w);
        ASSERT_TRUE(w.StartStream(200, {}).ok());
        ASSERT_TRUE(w.WriteChunk("x").ok());
        started.Notify();
        Notification gone;
        std::stop_callback cb(r.gone, [&] { gone.Notify(); });
        gone.Wait();
        saw_gone.Notify();
      },
      Options());
  ASSERT_TRUE(ts.error.ok());
  auto c = Client();
  std::stop_source cancel;
  auto before = Fetch(*c, ts.Url("/", true));
  ASSERT_TRUE(before.ok()) << before.status().ToString();
  auto res = c->Do(HTTPRequest{.method = "GET", .url = ts.Url("/wait", true), .cancel = cancel.get_token()});
  ASSERT_TRUE(res.ok()) << res.status().ToString();
  started.Wait();
  cancel.request_stop();
  saw_gone.Wait();
  // Only the stream ended: the connection serves on.
  auto after = Fetch(*c, ts.Url("/", true));
  ASSERT_TRUE(after.ok()) << after.status().ToString();
  EXPECT_EQ(Peer(*after), Peer(*before));
}

TEST_F(H2Test, GoneFiresWhenTheConnectionIsLost) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  Notification saw_gone;
  TestServer ts(
      [&](ServerRequest& r, ResponseWriter& w) {
        ASSERT_TRUE(w.StartStream(200, {}).ok());
        (void)w.WriteChunk("x");
        Notification gone;
        std::stop_callback cb(r.gone, [&] { gone.Notify(); });
        gone.Wait();
        saw_gone.Notify();
      },
      Options());
  ASSERT_TRUE(ts.error.ok());
  // curl gives up after its own time limit and drops the connection.
  Curl("--http2 --max-time 1 --cacert " + pki.ca.cert_file + " " + ts.Url("/", true));
  saw_gone.Wait();
}

TEST_F(H2Test, LimitsAnswer413And431AndTheConnectionGoesOn) {
  ServerOptions o = Options();
  o.max_body_bytes = 1024;
  o.max_header_bytes = 2048;
  TestServer ts(Echo, o);
  ASSERT_TRUE(ts.error.ok());
  auto c = Client();
  struct Case {
    const char* name;
    size_t body, header;
    int status;
  } cases[] = {
      {"body within the limit", 1024, 0, 200},
      {"body over the limit", 4096, 0, 413},
      {"header over the limit", 0, 4096, 431},
  };
  std::set<std::string> peers;
  for (const auto& k : cases) {
    HTTPRequest req{.method = "POST", .url = ts.Url("/", true)};
    if (k.body) req.body = std::make_shared<const std::string>(k.body, 'b');
    if (k.header) req.header.Set("X-Big", std::string(k.header, 'h'));
    auto res = c->Do(req);
    ASSERT_TRUE(res.ok()) << k.name << ": " << res.status().ToString();
    EXPECT_EQ(res->status, k.status) << k.name;
    auto body = ReadAll(*res->body);
    if (k.status == 200) peers.insert(Peer(body.value_or("")));
  }
  auto after = Fetch(*c, ts.Url("/", true));
  ASSERT_TRUE(after.ok()) << after.status().ToString();
  peers.insert(Peer(*after));
  EXPECT_EQ(peers.size(), 1u);
}

TEST_F(H2Test, HandlerWithoutAnswerGets500AndAThrowCutsTheStream) {
  TestServer ts(
      [](ServerRequest& r, ResponseWriter& w) {
        if (r.path == "/silent") return;
        ASSERT_TRUE(w.StartStream(200, {}).ok());
        ASSERT_TRUE(w.WriteChunk("x").ok());
        throw std::runtime_error("handler bug");
      },
      Options());
  ASSERT_TRUE(ts.error.ok());
  auto c = Client();
  auto silent = c->Do(HTTPRequest{.method = "GET", .url = ts.Url("/silent", true)});
  ASSERT_TRUE(silent.ok());
  EXPECT_EQ(silent->status, 500);
  EXPECT_EQ(ReadAll(*silent->body).value_or("?"), "500 Internal Server Error\n");
  // Reset: the client sees the exchange fail, at its header or in its body.
  auto cut = c->Do(HTTPRequest{.method = "GET", .url = ts.Url("/throws", true)});
  EXPECT_FALSE(cut.ok() && ReadAll(*cut->body).ok());
}

// On the real clock the loop's poll keeps the idle deadline (no timer).
TEST_F(H2Test, IdleConnectionIsClosedOnTheRealClock) {
  ServerOptions o = Options();
  o.idle_timeout = std::chrono::milliseconds(200);
  auto server = Server::New(Echo, o);
  ASSERT_TRUE(server.ok()) << server.status().ToString();
  int lfd = *Listen("127.0.0.1:0");
  std::string url = "https://" + LocalAddress(lfd) + "/";
  Notification closed;
  std::thread acceptor([&] {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) (*server)->ServeConn(fd, [&] { closed.Notify(); });
  });
  auto c = Client();
  auto first = Fetch(*c, url);
  ASSERT_TRUE(first.ok()) << first.status().ToString();
  closed.Wait();  // ends only when the server closes the idle connection
  ::shutdown(lfd, SHUT_RDWR);
  acceptor.join();
  ::close(lfd);
}

TEST_F(H2Test, IdleConnectionIsClosedAfterItsTimeOut) {
  base::clock::FakeClock clock;
  ServerOptions o = Options();
  o.idle_timeout = std::chrono::seconds(10);
  o.clock = &clock;
  auto server = Server::New(Echo, o);
  ASSERT_TRUE(server.ok()) << server.status().ToString();
  int lfd = *Listen("127.0.0.1:0");
  std::string url = "https://" + LocalAddress(lfd) + "/";
  Notification first_closed;
  std::thread acceptor([&] {
    for (bool first = true;; first = false) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      (*server)->ServeConn(fd, first ? std::function<void()>([&] { first_closed.Notify(); }) : nullptr);
    }
  });
  auto c = Client();
  auto first = Fetch(*c, url);
  ASSERT_TRUE(first.ok()) << first.status().ToString();
  clock.BlockUntilWaiters(1);  // the idle time-out
  clock.Step(std::chrono::seconds(9));
  auto again = Fetch(*c, url);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Peer(*again), Peer(*first));
  clock.BlockUntilWaiters(1);
  clock.Step(std::chrono::seconds(10));
  // GOAWAY, a PING the client answers, the last GOAWAY, closed; the next
  // request takes a new connection.
  first_closed.Wait();
  auto later = Fetch(*c, url);
  ASSERT_TRUE(later.ok()) << later.status().ToString();
  EXPECT_NE(Peer(*later), Peer(*first));
  ::shutdown(lfd, SHUT_RDWR);
  acceptor.join();
  ::close(lfd);
}

TEST_F(H2Test, AWriterThePeerStopsReadingFailsAfterTheWriteTimeOut) {
  base::clock::FakeClock clock;
  ServerOptions o = Options();
  o.write_timeout = std::chrono::seconds(5);
  o.clock = &clock;
  Notification failed;
  std::string failure;
  TestServer ts(
      [&](ServerRequest& r, ResponseWriter& w) {
        if (r.path != "/flood") return Echo(r, w);
        ASSERT_TRUE(w.StartStream(200, {}).ok());
        const std::string chunk(64 << 10, 'f');
        for (;;) {
          base::Status st = w.WriteChunk(chunk);
          if (!st.ok()) {
            failure = st.message();
            break;
          }
        }
        failed.Notify();
      },
      o);
  ASSERT_TRUE(ts.error.ok());
  auto c = Client();
  // The body is never read: the stream's window closes, the writer waits.
  auto res = c->Do(HTTPRequest{.method = "GET", .url = ts.Url("/flood", true)});
  ASSERT_TRUE(res.ok()) << res.status().ToString();
  // The writer's deadline is armed once it waits; until then the armed timer
  // may still be the idle one. Move on in steps until the writer gave up.
  // Never block on a waiter that may not come: the writer may have given up
  // (and disarmed its timer) between the check and the wait.
  while (!failed.WaitFor(std::chrono::milliseconds(20))) {
    if (clock.Waiters() > 0) clock.Step(std::chrono::seconds(5));
  }
  EXPECT_NE(failure.find("timed out"), std::string::npos) << failure;
  // Only that stream was reset.
  auto after = Fetch(*c, ts.Url("/", true));
  EXPECT_TRUE(after.ok()) << after.status().ToString();
}

TEST_F(H2Test, ConcurrentStreamsStayWithinTheLimit) {
  if (std::system("h2load --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no h2load";
  ServerOptions o = Options();
  o.http2_max_concurrent_streams = 3;
  base::Mutex mu;
  base::CondVar cv;
  int active = 0, peak = 0;
  TestServer ts(
      [&](ServerRequest& r, ResponseWriter& w) {
        {
          base::MutexLock l(mu);
          peak = std::max(peak, ++active);
          cv.NotifyAll();
          // Hold on until the limit was reached once, so streams overlap.
          cv.WaitFor(l, std::chrono::seconds(10), [&]() REQUIRES(mu) { return peak >= 3; });
          --active;
        }
        Echo(r, w);
      },
      o);
  ASSERT_TRUE(ts.error.ok());
  // One connection asking for 20 streams at once: those beyond the limit
  // (sent before the client saw the server's SETTINGS) are refused, never
  // handled.
  std::string out = Shell("h2load -n 30 -c 1 -m 20 " + ts.Url("/", true));
  EXPECT_NE(out.find("30 done"), std::string::npos) << out;
  EXPECT_NE(out.find("0 4xx, 0 5xx"), std::string::npos) << out;
  base::MutexLock l(mu);
  EXPECT_EQ(peak, 3);
}

TEST_F(H2Test, StopEndsOpenStreamsAndWaitsForTheirHandlers) {
  Notification streaming;
  std::atomic<bool> handler_done{false};
  auto ts = std::make_unique<TestServer>(
      [&](ServerRequest& r, ResponseWriter& w) {
        ASSERT_TRUE(w.StartStream(200, {}).ok());
        ASSERT_TRUE(w.WriteChunk("x").ok());
        streaming.Notify();
        Notification gone;
        std::stop_callback cb(r.gone, [&] { gone.Notify(); });
        gone.Wait();
        EXPECT_FALSE(w.WriteChunk("late").ok());
        handler_done = true;
      },
      Options());
  ASSERT_TRUE(ts->error.ok());
  auto c = Client();
  auto res = c->Do(HTTPRequest{.method = "GET", .url = ts->Url("/", true)});
  ASSERT_TRUE(res.ok()) << res.status().ToString();
  streaming.Wait();
  ASSERT_TRUE(ts->server->Stop().ok());
  EXPECT_TRUE(handler_done.load());
  EXPECT_FALSE(ReadAll(*res->body).ok());  // cut, not ended
}

// A whole request the server's on_loop accepts is answered on its
// connection's loop, so it needs no pool thread (here the only one is
// held) and its streamed answer queues past the writers' limit without
// waiting for a loop that cannot send meanwhile. One whose body is still
// to come and one on_loop refuses run on the pool; HTTP/1.1 is answered on
// the loop too.
TEST_F(H2Test, RequestsOnLoopAcceptsAreAnsweredOnTheLoopTheRestOnThePool) {
  Notification held, release;
  base::Mutex mu;
  std::set<std::thread::id> pool_threads;
  std::map<std::string, std::thread::id> ran;
  auto handler = [&](ServerRequest& r, ResponseWriter& w) {
    const std::string key = std::to_string(r.msg.version()) + " " + std::string(r.msg.method_string()) + " " + r.path;
    {
      base::MutexLock l(mu);
      ran[key] = std::this_thread::get_id();
    }
    if (r.path == "/hold") {
      {
        base::MutexLock l(mu);
        pool_threads.insert(std::this_thread::get_id());
      }
      held.Notify();
      // Bounded, so a request wrongly queued behind it fails the test.
      EXPECT_TRUE(release.WaitFor(std::chrono::seconds(60)));
    }
    if (r.path == "/loop/big") {
      ASSERT_TRUE(w.StartStream(200, {}).ok());
      for (int i = 0; i < 16; ++i) ASSERT_TRUE(w.WriteChunk(std::string(64 << 10, 'a' + i)).ok());
      return;
    }
    if (!ReadBody(r, w)) return;
    (void)w.Send(Text(200, key + " " + std::to_string(r.msg.body().size())));
  };
  HandlerPool one = testing::OneThreadPool(8);
  one.on_loop = [](const ServerRequest& r) { return r.path.starts_with("/loop"); };
  TestServer ts(WithHandlerPool(WithBodyPolicy(handler, {.defer = true}), one), Options());
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  auto c = Client();
  std::thread holder([&] { EXPECT_EQ(Fetch(*c, ts.Url("/hold", true)).value_or("?"), "20 GET /hold 0"); });
  held.Wait();
  EXPECT_EQ(Fetch(*c, ts.Url("/loop/a", true)).value_or("?"), "20 GET /loop/a 0");
  auto big = Fetch(*c, ts.Url("/loop/big", true));
  ASSERT_TRUE(big.ok()) << big.status().ToString();
  ASSERT_EQ(big->size(), size_t{1} << 20);
  EXPECT_EQ((*big)[0], 'a');
  EXPECT_EQ(big->back(), 'p');
  release.Notify();
  holder.join();
  EXPECT_EQ(Fetch(*c, ts.Url("/loop/body", true), "POST", std::make_shared<const std::string>(5000, 'b')).value_or("?"),
            "20 POST /loop/body 5000");
  EXPECT_EQ(Fetch(*c, ts.Url("/other", true)).value_or("?"), "20 GET /other 0");
  const bool curl = std::system("curl --version >/dev/null 2>&1") == 0;
  if (curl) {
    EXPECT_NE(Curl("--http1.1 -k " + ts.Url("/loop/h1", true)).find("11 GET /loop/h1 0"), std::string::npos);
  }
  base::MutexLock l(mu);
  ASSERT_EQ(pool_threads.size(), 1u);
  const std::thread::id pool = *pool_threads.begin();
  EXPECT_NE(ran["20 GET /loop/a"], pool);
  EXPECT_EQ(ran["20 GET /loop/a"], ran["20 GET /loop/big"]) << "one connection, one loop";
  EXPECT_EQ(ran["20 POST /loop/body"], pool) << "its body came after its header";
  EXPECT_EQ(ran["20 GET /other"], pool);
  if (curl) EXPECT_NE(ran["11 GET /loop/h1"], pool);
}

// A gRPC call under a deferring body policy whose body all came before its
// handler is asked of on_loop too, which sees the body in msg.body(); taken,
// it runs on the loop (the only pool thread is held) with the body kept in
// the request, not streamed. A call on_loop refuses, and one whose body is
// past what the question looks at, run on the pool and stream theirs.
TEST_F(H2Test, GRPCCallsWhoseBodyCameAreAskedOfOnLoopWithTheirBody) {
  Notification held, release;
  base::Mutex mu;
  std::thread::id pool_thread;
  std::map<std::string, std::thread::id> ran;
  std::map<std::string, std::string> asked, read;
  auto handler = [&](ServerRequest& r, ResponseWriter& w) {
    if (r.path == "/hold") {
      {
        base::MutexLock l(mu);
        pool_thread = std::this_thread::get_id();
      }
      held.Notify();
      EXPECT_TRUE(release.WaitFor(std::chrono::seconds(60)));
      (void)w.Send(Text(200, "held"));
      return;
    }
    std::string body = r.msg.body();
    const bool in_request = !body.empty();
    if (StreamBody(r)) {
      std::stop_source now;
      now.request_stop();  // waits for nothing: a wait fails the call
      for (;;) {
        auto more = ReadBodyPart(r, body, now.get_token());
        ASSERT_TRUE(more.ok()) << more.status().ToString();
        if (!*more) break;
      }
    }
    {
      base::MutexLock l(mu);
      ran[r.path] = std::this_thread::get_id();
      read[r.path] = body;
    }
    (void)w.Send(Text(200, std::to_string(body.size()) + (in_request ? " in the request" : "")));
  };
  HandlerPool pool = testing::OneThreadPool(8);
  pool.on_loop = [&](const ServerRequest& r) {
    base::MutexLock l(mu);
    asked[r.path] = r.msg.body();
    return r.path.starts_with("/loop");
  };
  TestServer ts(WithHandlerPool(WithBodyPolicy(handler, {.defer = true}), pool),
                [&] {
                  ServerOptions o = Options();
                  o.grpc_message_timeout = std::chrono::seconds(30);
                  return o;
                }());
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  auto c = Client();
  auto call = [&](const std::string& path, size_t n) -> base::Result<std::string> {
    std::string msg(5, '\0');
    msg[3] = static_cast<char>(n >> 8);
    msg[4] = static_cast<char>(n & 0xff);
    msg[2] = static_cast<char>(n >> 16);
    msg += std::string(n, 'm');
    HTTPRequest req{.method = "POST", .url = ts.Url(path, true), .body = std::make_shared<const std::string>(msg)};
    req.header.Set("Content-Type", "application/grpc");
    UNICORV_ASSIGN_OR_RETURN(auto res, c->Do(req));
    return ReadAll(*res.body);
  };
  std::thread holder([&] { EXPECT_EQ(Fetch(*c, ts.Url("/hold", true)).value_or("?"), "held"); });
  held.Wait();
  EXPECT_EQ(call("/loop/put", 300).value_or("?"), "305 in the request");
  release.Notify();
  holder.join();
  EXPECT_EQ(call("/pool", 300).value_or("?"), "305");
  EXPECT_EQ(call("/loop/large", 70 << 10).value_or("?"), std::to_string((70 << 10) + 5));
  base::MutexLock l(mu);
  ASSERT_EQ(asked["/loop/put"].size(), 305u);
  EXPECT_EQ(asked["/loop/put"], read["/loop/put"]);
  EXPECT_EQ(read["/pool"].size(), 305u);
  EXPECT_EQ(asked.count("/loop/large"), 0u) << "past what the question looks at";
  EXPECT_NE(ran["/loop/put"], pool_thread);
  EXPECT_EQ(ran["/pool"], pool_thread);
  EXPECT_EQ(ran["/loop/large"], pool_thread);
}

TEST_F(H2Test, CurlSpeaksHttp2AndHttp1ToTheSamePort) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  TestServer ts(Echo, Options());
  ASSERT_TRUE(ts.error.ok());
  std::string base = "--cacert " + pki.ca.cert_file + " ";
  std::string h2 = Curl("--http2 " + base + "-d hello " + ts.Url("/p?q=1", true));
  EXPECT_EQ(h2.substr(0, 10), "HTTP/2 200") << h2;
  EXPECT_NE(h2.find("\r\n\r\n20 POST /p?q=1 5 "), std::string::npos) << h2;
  std::string h1 = Curl("--http1.1 " + base + ts.Url("/p", true));
  EXPECT_EQ(h1.substr(0, 12), "HTTP/1.1 200") << h1;
  EXPECT_NE(h1.find("\r\n\r\n11 GET /p? 0 "), std::string::npos) << h1;
  std::string head = Curl("--http2 " + base + "-I " + ts.Url("/big", true));
  EXPECT_NE(head.find("content-length: 3145728"), std::string::npos) << head;
  // Byte for byte through another client's framing and TLS.
  EXPECT_TRUE(Shell("curl -sS --http2 " + base + ts.Url("/big?curl", true)) == Patterned(3 << 20, "curl"));
  EXPECT_TRUE(Shell("curl -sS --http2 " + base + ts.Url("/bigstream?curl", true)) == Patterned(1 << 20, "curl"));
}

}  // namespace
}  // namespace unicorv::base::http
