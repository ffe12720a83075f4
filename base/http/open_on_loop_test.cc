#include "base/http/open_on_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <thread>

#include "base/clock/clock.h"
#include "base/http/conn_errors.h"
#include "base/http/ready.h"
#include "base/http/reset_testing.h"
#include "base/http/stall_testing.h"
#include "base/http/test_util.h"
#include "base/lookup.h"
#include "base/stop.h"
#include "base/worker_pool.h"

namespace unicorv::base::http {
namespace {

// Takes one connection, reads its request's head, writes `answer` (if any)
// and then holds the connection until the end of the test, or closes it.
class RawServer {
 public:
  explicit RawServer(std::string answer, bool close = false) : answer_(std::move(answer)) {
    lfd_ = *Listen("127.0.0.1:0");
    addr = LocalAddress(lfd_);
    thread_ = std::thread([this, close] {
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      held_.push_back(fd);
      head = testing::ReadHead(fd);
      if (!answer_.empty()) (void)!::write(fd, answer_.data(), answer_.size());
      if (close) ::shutdown(fd, SHUT_RDWR);
      heads.set_value();
    });
  }
  ~RawServer() {
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(lfd_);
  }
  std::string addr;
  std::string head;
  std::promise<void> heads;

 private:
  const std::string answer_;
  int lfd_;
  std::vector<int> held_;
  std::thread thread_;
};

// The body read to its end from the loops, or its failure.
Result<std::string> ReadAll(ReadyBody& body) {
  std::string out;
  for (;;) {
    auto more = body.TryNext(out);
    if (more.ok() && !*more) return out;
    if (more.ok()) continue;
    if (!Is(more.status(), kErrWouldBlock)) return more.status();
    std::promise<void> readable;
    body.WhenReadable([&] { readable.set_value(); });
    readable.get_future().wait();
  }
}

struct Got {
  Result<Opened> opened = Internal("not done");
  bool on_pool_thread = true;
};

// A wait that never ends (a loop or the clock stuck) fails the case
// instead of hanging it.
constexpr std::chrono::seconds kNever{60};

Got OpenAndWait(Client& c, const std::string& url, std::chrono::milliseconds head_timeout,
                std::stop_token cancel = {}) {
  auto done = std::make_shared<std::promise<Got>>();
  auto got = done->get_future();
  Request req{bh::verb::get, "/", 11};
  EXPECT_TRUE(OpenOnLoop(c, url, std::move(req), cancel, head_timeout, [done](Result<Opened> r) {
    Got g;
    g.on_pool_thread = WorkerPool::Current() != nullptr;
    g.opened = std::move(r);
    done->set_value(std::move(g));
  }));
  if (got.wait_for(kNever) != std::future_status::ready) return Got{Internal("never done")};
  return got.get();
}

// Where the caller's cancel fires: on a thread of its own, or on the
// clock's thread, as a request's deadline does.
enum class CancelFrom { kNone, kThread, kClock };

// Fires `stop` from `from`; the timer, if any, is kept by the caller.
std::unique_ptr<clock::Timer> Cancel(CancelFrom from, std::stop_source& stop) {
  if (from == CancelFrom::kClock) {
    return clock::RealClock::Get().AfterFunc(clock::Duration::zero(), [stop]() mutable { stop.request_stop(); });
  }
  stop.request_stop();
  return nullptr;
}

TEST(OpenOnLoopTest, HeadThenBodyFromTheLoops) {
  struct Case {
    const char* name;
    std::string answer;
    int status;
    std::string body;
    bool close = false;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  for (const Case& c : {
           Case{"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\n\r\nhello", 200, "hello"},
           Case{"chunked", chunked, 200, "hello world"},
           Case{"interim answer skipped", "HTTP/1.1 100 Continue\r\n\r\n" + chunked, 200, "hello world"},
           Case{"ended by the close", "HTTP/1.1 404 Not Found\r\n\r\nnone here", 404, "none here", true},
           Case{"no body", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
       }) {
    SCOPED_TRACE(c.name);
    RawServer server(c.answer, c.close);
    Client client;
    Got got = OpenAndWait(client, "http://" + server.addr + "/a/b?c=d", std::chrono::seconds(30));
    ASSERT_TRUE(got.opened.ok()) << got.opened.status().ToString();
    EXPECT_FALSE(got.on_pool_thread);
    EXPECT_EQ(got.opened->head.result_int(), c.status);
    EXPECT_TRUE(got.opened->head.body().empty());
    if (c.status == 200 && c.name == std::string("length")) EXPECT_EQ(got.opened->head["X-A"], "b");
    server.heads.get_future().wait();
    EXPECT_TRUE(server.head.starts_with("GET /a/b?c=d HTTP/1.1\r\n")) << server.head;
    EXPECT_NE(server.head.find("Host: " + server.addr), std::string::npos) << server.head;
    auto body = ReadAll(*got.opened->body);
    ASSERT_TRUE(body.ok()) << body.status().ToString();
    EXPECT_EQ(*body, c.body);
  }
}

// A server that takes the request and never answers: the head's deadline,
// or the caller's cancel, ends the wait; a stalled TLS handshake ends at
// the dial's limit; a closed port fails at once. Each reports once.
TEST(OpenOnLoopTest, WaitsEndWithTheirError) {
  enum class Peer { kSilent, kStalled, kClosed };
  struct Case {
    const char* name;
    Peer peer;
    std::chrono::milliseconds dial, head;
    CancelFrom cancel;
    Code code;
    std::string says;
  };
  using std::chrono::milliseconds;
  for (const Case& c : {
           Case{"head deadline", Peer::kSilent, milliseconds(30000), milliseconds(100), CancelFrom::kNone,
                Code::kDeadlineExceeded, "timeout awaiting response headers"},
           Case{"cancelled", Peer::kSilent, milliseconds(30000), milliseconds(0), CancelFrom::kThread, Code::kCancelled,
                "cancelled"},
           Case{"cancelled on the clock's thread", Peer::kSilent, milliseconds(30000), milliseconds(30000),
                CancelFrom::kClock, Code::kCancelled, "cancelled"},
           Case{"handshake stalled", Peer::kStalled, milliseconds(200), milliseconds(30000), CancelFrom::kNone,
                Code::kDeadlineExceeded, ": i/o timeout"},
           Case{"refused", Peer::kClosed, milliseconds(30000), milliseconds(30000), CancelFrom::kNone,
                Code::kUnavailable, "Connection refused"},
       }) {
    SCOPED_TRACE(c.name);
    std::optional<RawServer> silent;
    std::optional<testing::StalledListener> stalled;
    std::string url;
    switch (c.peer) {
      case Peer::kSilent:
        silent.emplace("");
        url = "http://" + silent->addr + "/";
        break;
      case Peer::kStalled:
        stalled.emplace();
        url = "https://" + stalled->addr + "/";
        break;
      case Peer::kClosed: {
        int fd = *Listen("127.0.0.1:0");
        url = "http://" + LocalAddress(fd) + "/";
        ::close(fd);
        break;
      }
    }
    ClientOptions o;
    o.dial_timeout = c.dial;
    Client client(o);
    std::stop_source stop;
    std::thread canceller;
    std::unique_ptr<clock::Timer> cancel_timer;
    if (c.cancel != CancelFrom::kNone) {
      canceller = std::thread([&] {
        silent->heads.get_future().wait();  // the request is there: only the cancel ends the wait
        cancel_timer = Cancel(c.cancel, stop);
      });
    }
    Got got = OpenAndWait(client, url, c.head, stop.get_token());
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(got.opened.ok());
    EXPECT_EQ(got.opened.status().code(), c.code) << got.opened.status().ToString();
    EXPECT_NE(got.opened.status().message().find(c.says), std::string::npos) << got.opened.status().ToString();
    if (c.peer == Peer::kStalled) {
      EXPECT_NE(got.opened.status().message().find("TLS handshake with " + stalled->addr), std::string::npos)
          << got.opened.status().ToString();
    }
  }
}

// A name server that answers only once the test lets it: every name is
// 127.0.0.1.
Notification* lookup_release = nullptr;
std::atomic<int> lookups_ended{0};

int HeldLookup(const char*, const char* port, const addrinfo* hints, addrinfo** res) {
  lookup_release->Wait();
  int rc = ::getaddrinfo("127.0.0.1", port, hints, res);
  lookups_ended++;
  return rc;
}

// A name is looked up off the calling thread: the call returns while the
// name server is silent, and the exchange goes on once it answers; a
// silent one ends at the dial's limit, or at the cancel.
TEST(OpenOnLoopTest, ANameIsLookedUpWithoutTheCaller) {
  enum class End { kAnswer, kDialLimit, kCancel };
  struct Case {
    const char* name;
    End end;
    Code code;
    std::string says;
  } cases[] = {
      // The name server answers none until the last case: it answers all then.
      {"past the dial's limit", End::kDialLimit, Code::kDeadlineExceeded, "lookup slow.test: i/o timeout"},
      {"cancelled", End::kCancel, Code::kCancelled, "cancelled"},
      {"answered", End::kAnswer, Code::kOk, ""},
  };
  Notification release;
  lookup_release = &release;
  lookups_ended = 0;
  SetLookupFuncForTest(&HeldLookup);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    const std::string port = server.addr.substr(server.addr.rfind(':') + 1);
    ClientOptions o;
    o.dial_timeout = c.end == End::kDialLimit ? std::chrono::milliseconds(100) : std::chrono::milliseconds(20000);
    Client client(o);
    std::stop_source stop;
    std::promise<Result<Opened>> done;
    EXPECT_TRUE(OpenOnLoop(client, "http://slow.test:" + port + "/", Request{bh::verb::get, "/", 11}, stop.get_token(),
                           std::chrono::seconds(60), [&](Result<Opened> r) { done.set_value(std::move(r)); }));
    // Here only once the call returned: a lookup on this thread would hold it
    // until the dial's limit.
    if (c.end == End::kAnswer) release.Notify();
    if (c.end == End::kCancel) stop.request_stop();
    Result<Opened> got = done.get_future().get();
    if (c.code == Code::kOk) {
      ASSERT_TRUE(got.ok()) << got.status().ToString();
      auto body = ReadAll(*got->body);
      ASSERT_TRUE(body.ok()) << body.status().ToString();
      EXPECT_EQ(*body, "ok");
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().code(), c.code) << got.status().ToString();
    EXPECT_NE(got.status().message().find(c.says), std::string::npos) << got.status().ToString();
  }
  while (lookups_ended < 3) std::this_thread::yield();  // the pool's held lookups end before the name server goes
  SetLookupFuncForTest(nullptr);
}

// Where the client cannot open on the loops (a dial hook of its own), the
// caller is told so and `done` never runs.
TEST(OpenOnLoopTest, ADialHookIsLeftToOpen) {
  ClientOptions o;
  o.dial = [](const std::string&, const std::string&, std::stop_token) -> Result<UniqueFd> {
    return Unavailable("not used");
  };
  Client client(o);
  bool ran = false;
  EXPECT_FALSE(OpenOnLoop(client, "http://127.0.0.1:1/", Request{bh::verb::get, "/", 11}, {},
                          std::chrono::seconds(1), [&](Result<Opened>) { ran = true; }));
  EXPECT_FALSE(ran);
}

// Over TLS the server is verified and the client's certificate presented,
// as for Client::Do.
TEST(OpenOnLoopTest, TlsPresentsTheClientCertificate) {
  testing::TestPki pki;
  ServerOptions o;
  o.tls = pki.ServerFiles(/*client_auth=*/true);
  testing::TestServer ts(
      [](ServerRequest& r, ResponseWriter& w) {
        std::string body = "tls=" + std::to_string(r.conn.tls);
        for (const auto& cn : r.conn.peer_cert_common_names) body += " " + cn;
        (void)w.Send(testing::Text(200, body));
      },
      o);
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  ClientOptions co;
  co.tls = pki.ClientFiles(&pki.client);
  Client client(co);
  Got got = OpenAndWait(client, ts.Url("/", true), std::chrono::seconds(30));
  ASSERT_TRUE(got.opened.ok()) << got.opened.status().ToString();
  auto body = ReadAll(*got.opened->body);
  ASSERT_TRUE(body.ok()) << body.status().ToString();
  EXPECT_EQ(*body, "tls=1 client-a");
}

// The dial on the loops hands over a connection that carries an exchange,
// and fails as DialRaw does, in its words; the call returns before the
// handshake is over (only the cancel that comes after it ends a stalled
// one), and `done` runs on a loop.
TEST(DialOnLoopTest, DialsAsDialRawDoesWithoutAThreadWaiting) {
  enum class Peer { kServer, kStalled, kClosed };
  struct Case {
    const char* name;
    Peer peer;
    std::chrono::milliseconds dial;
    CancelFrom cancel = CancelFrom::kNone;
    std::string server_name;  // verified in place of the address
    Code code = Code::kOk;
  };
  using std::chrono::milliseconds;
  testing::TestPki pki;
  ServerOptions so;
  so.tls = pki.ServerFiles(/*client_auth=*/false);
  testing::TestServer ts([](ServerRequest&, ResponseWriter& w) { (void)w.Send(testing::Text(200, "dialled")); }, so);
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  for (const Case& c : {
           Case{"verified", Peer::kServer, milliseconds(30000)},
           Case{"another name", Peer::kServer, milliseconds(30000), CancelFrom::kNone, "elsewhere.test",
                Code::kUnavailable},
           Case{"handshake past the limit", Peer::kStalled, milliseconds(200), CancelFrom::kNone, "",
                Code::kDeadlineExceeded},
           Case{"handshake cancelled", Peer::kStalled, milliseconds(30000), CancelFrom::kThread, "", Code::kCancelled},
           Case{"handshake cancelled on the clock's thread", Peer::kStalled, milliseconds(30000), CancelFrom::kClock, "",
                Code::kCancelled},
           Case{"refused", Peer::kClosed, milliseconds(30000), CancelFrom::kNone, "", Code::kUnavailable},
       }) {
    SCOPED_TRACE(c.name);
    std::optional<testing::StalledListener> stalled;
    std::string url;
    switch (c.peer) {
      case Peer::kServer:
        url = ts.Url("", true);
        break;
      case Peer::kStalled:
        stalled.emplace();
        url = "https://" + stalled->addr;
        break;
      case Peer::kClosed: {
        int fd = *Listen("127.0.0.1:0");
        url = "https://" + LocalAddress(fd);
        ::close(fd);
        break;
      }
    }
    ClientOptions o;
    o.dial_timeout = c.dial;
    o.tls = pki.ClientFiles(nullptr);
    o.tls->server_name = c.server_name;
    Client client(o);
    std::stop_source stop;
    auto done = std::make_shared<std::promise<std::pair<Result<std::unique_ptr<HijackedConn>>, bool>>>();
    auto dialled = done->get_future();
    ASSERT_TRUE(DialOnLoop(client, url, stop.get_token(), [done](Result<std::unique_ptr<HijackedConn>> r) {
      done->set_value({std::move(r), WorkerPool::Current() != nullptr});
    }));
    std::unique_ptr<clock::Timer> cancel_timer;
    if (c.cancel != CancelFrom::kNone) {
      stalled->WaitGreeted();
      cancel_timer = Cancel(c.cancel, stop);
    }
    ASSERT_EQ(dialled.wait_for(kNever), std::future_status::ready) << "the dial never ended";
    auto [got, on_pool_thread] = dialled.get();
    EXPECT_FALSE(on_pool_thread);
    if (c.code == Code::kOk) {
      ASSERT_TRUE(got.ok()) << got.status().ToString();
      ASSERT_NE(AsReady(**got), nullptr);
      ASSERT_TRUE((*got)->Write("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").ok());
      std::string answer;
      char buf[4096];
      for (;;) {
        auto n = (*got)->Read(buf, sizeof(buf));
        if (!n.ok() || *n == 0) break;
        answer.append(buf, *n);
      }
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
      EXPECT_TRUE(answer.ends_with("dialled")) << answer;
      EXPECT_TRUE((*got)->Info().tls);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().code(), c.code) << got.status().ToString();
    if (c.cancel != CancelFrom::kNone) {
      EXPECT_EQ(got.status().message(), "dial " + url + ": TLS handshake with " + stalled->addr + ": cancelled");
      continue;
    }
    auto raw = client.DialRaw(url);
    ASSERT_FALSE(raw.ok());
    EXPECT_EQ(got.status().code(), raw.status().code());
    EXPECT_EQ(got.status().message(), raw.status().message());
    EXPECT_EQ(base::Is(got.status(), kErrConnectionRefused), c.peer == Peer::kClosed);
  }
}

// Where the client cannot dial on the loops (a dial hook of its own), the
// caller is told so and `done` never runs.
TEST(DialOnLoopTest, ADialHookIsLeftToDialRaw) {
  ClientOptions o;
  o.dial = [](const std::string&, const std::string&, std::stop_token) -> Result<UniqueFd> {
    return Unavailable("not used");
  };
  Client client(o);
  bool ran = false;
  EXPECT_FALSE(DialOnLoop(client, "https://127.0.0.1:1", {}, [&](Result<std::unique_ptr<HijackedConn>>) { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace unicorv::base::http
