// HTTP/1 requests the server's on_loop accepts are answered on their
// connection's loop: the same bytes as from the pool, in order with the
// requests the pool answers, without blocking the loop on a slow reader.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <thread>

#include "base/clock/clock.h"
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

// Answers by path: a streamed answer, one that throws, none, a fixed
// answer with headers of its own; else the request echoed.
void Answers(ServerRequest& r, ResponseWriter& w) {
  if (r.path.ends_with("/stream")) {
    bh::fields f;
    f.set(bh::field::content_type, "text/plain");
    if (!w.StartStream(200, std::move(f)).ok()) return;
    (void)w.WriteChunk("one ");
    (void)w.WriteChunk("");
    (void)w.WriteChunk("two");
    return;
  }
  if (r.path.ends_with("/throw")) throw std::runtime_error("boom");
  if (r.path.ends_with("/none")) return;
  if (r.path.ends_with("/close")) {
    Response res = Text(201, "bye");
    res.set(bh::field::connection, "close");
    (void)w.Send(std::move(res));
    return;
  }
  if (r.path.ends_with("/empty")) {
    (void)w.Send(Text(204, "dropped"));
    return;
  }
  Response res = Text(200, std::string(r.msg.method_string()) + " " + r.path + "?" + r.raw_query + " [" +
                               r.msg.body() + "]");
  res.set(bh::field::content_type, "text/plain");
  res.set("X-Kept", "yes");
  (void)w.Send(std::move(res));
}

// Everything one connection gets for `requests` (the last of which ends
// the connection).
std::string Exchange(const std::string& addr, const std::string& requests) {
  RawConn c(addr);
  c.Write(requests);
  return c.ReadToEnd();
}

TEST(LoopAnswerTest, SameBytesAsThePoolInOrderWithThePoolsAnswers) {
  TestServer pool(WithHandlerPool(Answers, {}));
  TestServer loop(WithHandlerPool(Answers, {.on_loop = [](const ServerRequest&) { return true; }}));
  // Accepts only GET and HEAD: the rest of each pipeline goes to the pool.
  TestServer mixed(WithHandlerPool(Answers, {.on_loop = [](const ServerRequest& r) {
                                               return r.msg.method() == bh::verb::get ||
                                                      r.msg.method() == bh::verb::head;
                                             }}));
  ASSERT_TRUE(pool.error.ok() && loop.error.ok() && mixed.error.ok());
  const std::string cases[] = {
      // Pipelined: plain, a query, a streamed answer, HEAD of both, a body
      // that came with its header, bodyless status, then a chunked body
      // (the pool's) and a GET after it.
      "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /s/stream HTTP/1.1\r\nHost: h\r\n\r\n"
      "HEAD /a HTTP/1.1\r\nHost: h\r\n\r\n"
      "HEAD /s/stream HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody"
      "GET /x/empty HTTP/1.1\r\nHost: h\r\n\r\n"
      "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
      // The handler's own Connection: close ends the connection; what
      // follows is never answered.
      "GET /x/close HTTP/1.1\r\nHost: h\r\n\r\nGET /never HTTP/1.1\r\nHost: h\r\n\r\n",
      // HTTP/1.0: kept alive when asked, a streamed answer ends with the
      // connection.
      "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /s/stream HTTP/1.0\r\n\r\n",
      "GET /a HTTP/1.0\r\n\r\nGET /never HTTP/1.0\r\n\r\n",
      // A throw: 500, or a stream cut without its last chunk; the
      // connection ends either way.
      "GET /x/throw HTTP/1.1\r\nHost: h\r\n\r\nGET /never HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /x/none HTTP/1.1\r\nHost: h\r\n\r\nGET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
      // Refused on their header as before, whichever path is asked.
      "GET /a HTTP/1.1\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /a HTTP/1.1\r\nHost: h\r\nExpect: nothing\r\n\r\n",
  };
  for (const std::string& req : cases) {
    const std::string want = Exchange(pool.addr, req);
    ASSERT_FALSE(want.empty()) << req;
    EXPECT_EQ(Exchange(loop.addr, req), want) << req;
    EXPECT_EQ(Exchange(mixed.addr, req), want) << req;
  }
}

// The only pool thread is held: what on_loop accepts is still answered,
// on the loop, and a long pipeline of them comes back whole and in order.
TEST(LoopAnswerTest, AnsweredWithoutAPoolThreadPipelinedInOrder) {
  Notification held, release;
  base::Mutex mu;
  std::set<std::thread::id> loop_threads;
  std::thread::id pool_thread;
  HandlerPool pool = testing::OneThreadPool(8);
  pool.on_loop = [](const ServerRequest& r) { return r.path.starts_with("/loop"); };
  TestServer ts(WithHandlerPool(
      [&](ServerRequest& r, ResponseWriter& w) {
        if (r.path == "/hold") {
          {
            base::MutexLock l(mu);
            pool_thread = std::this_thread::get_id();
          }
          held.Notify();
          EXPECT_TRUE(release.WaitFor(std::chrono::seconds(60)));
        } else if (r.path.starts_with("/loop/") && r.path != "/loop/after") {
          base::MutexLock l(mu);
          loop_threads.insert(std::this_thread::get_id());
        }
        (void)w.Send(Text(200, r.path));
      },
      pool));
  ASSERT_TRUE(ts.error.ok());
  RawConn holder(ts.addr);
  holder.Write("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  held.Wait();
  RawConn c(ts.addr);
  std::string pipeline;
  constexpr int kMany = 200;  // past the answers one turn of the loop gives a connection
  for (int i = 0; i < kMany; ++i) pipeline += "GET /loop/" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  c.Write(pipeline);
  for (int i = 0; i < kMany; ++i) {
    auto res = c.Read();
    ASSERT_EQ(res.body(), "/loop/" + std::to_string(i));
    ASSERT_TRUE(res.keep_alive());
  }
  // A request on_loop refuses waits behind the held one, and what follows
  // it on the same connection is answered only after it (by the thread
  // that has the connection then).
  c.Write("GET /pool HTTP/1.1\r\nHost: h\r\n\r\nGET /loop/after HTTP/1.1\r\nHost: h\r\n\r\n");
  release.Notify();
  EXPECT_EQ(holder.Read().body(), "/hold");
  EXPECT_EQ(c.Read().body(), "/pool");
  EXPECT_EQ(c.Read().body(), "/loop/after");
  base::MutexLock l(mu);
  EXPECT_FALSE(loop_threads.contains(pool_thread)) << "a /loop request ran on the held pool thread";
}

// A client that does not read a large answer holds neither the loop (its
// other connections are answered meanwhile) nor the answer's bytes: once
// it reads, it gets them all and the connection goes on.
TEST(LoopAnswerTest, SlowReaderDoesNotHoldTheLoop) {
  const std::string big(8 << 20, 'b');
  HandlerPool pool;
  pool.bound.keep = 1;
  pool.on_loop = [](const ServerRequest&) { return true; };
  TestServer ts(WithHandlerPool(
      [&](ServerRequest& r, ResponseWriter& w) { (void)w.Send(Text(200, r.path == "/big" ? big : r.path)); }, pool));
  ASSERT_TRUE(ts.error.ok());
  RawConn slow(ts.addr);
  slow.Write("GET /big HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\nHost: h\r\n\r\n");
  // Every loop of the process: each new connection goes to the next one.
  for (unsigned i = 0; i < 2 * std::thread::hardware_concurrency() + 2; ++i) {
    RawConn other(ts.addr);
    other.Write("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(other.Read().body(), "/other");
  }
  auto res = slow.Read();
  EXPECT_EQ(res.body().size(), big.size());
  EXPECT_EQ(res.body(), big);
  EXPECT_EQ(slow.Read().body(), "/next");
}

// A reader that stops for good is cut after the write time-out, and the
// loop goes on serving the connection's neighbours.
TEST(LoopAnswerTest, WriteTimeoutCutsAStalledReader) {
  base::clock::FakeClock clock;
  ServerOptions o;
  o.write_timeout = std::chrono::seconds(1);
  o.idle_timeout = std::chrono::milliseconds(0);
  o.clock = &clock;
  const std::string big(32 << 20, 's');
  TestServer ts(WithHandlerPool([&](ServerRequest& r, ResponseWriter& w) {
                                  (void)w.Send(Text(200, r.path == "/big" ? big : r.path));
                                },
                                {.on_loop = [](const ServerRequest&) { return true; }}),
                o);
  ASSERT_TRUE(ts.error.ok());
  RawConn stalled(ts.addr);
  stalled.Write("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  clock.BlockUntilWaiters(1);  // the send waits for room, under its time-out
  clock.Step(std::chrono::seconds(2));
  std::string got = stalled.ReadToEnd();
  EXPECT_LT(got.size(), big.size()) << "the answer to a reader that stopped was never cut";
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  RawConn other(ts.addr);
  other.Write("GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(other.Read().body(), "/other");
}

// The pool's threads run handlers at the pool's nice value over the
// process's, set as each starts; an answer made on the loop leaves the
// loop's thread as it was.
TEST(LoopAnswerTest, PoolThreadsRunAtThePoolsNice) {
  auto own_nice = [] {
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  };
  const int base_nice = own_nice();
  HandlerPool pool = testing::OneThreadPool();
  pool.bound.nice = 3;
  pool.on_loop = [](const ServerRequest& r) { return r.path == "/loop"; };
  TestServer ts(WithHandlerPool(
      [&](ServerRequest&, ResponseWriter& w) { (void)w.Send(Text(200, std::to_string(own_nice()))); }, pool));
  ASSERT_TRUE(ts.error.ok());
  // Each kind on its own connection: a pool thread that finished a request
  // reads its connection's next one itself, and answers one for the loop
  // there at the pool's nice.
  RawConn pool_conn(ts.addr), loop_conn(ts.addr);
  const std::string pooled = std::to_string(std::min(19, base_nice + 3));
  for (const char* path : {"/pool", "/loop", "/pool", "/loop"}) {
    const bool on_pool = path == std::string("/pool");
    RawConn& c = on_pool ? pool_conn : loop_conn;
    c.Write(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.Read().body(), on_pool ? pooled : std::to_string(base_nice)) << path;
  }
}

// A server's handler threads carry the handlers' name, or the one its
// pool was given.
TEST(LoopAnswerTest, PoolThreadsCarryThePoolsName) {
  auto own_name = [](ServerRequest&, ResponseWriter& w) {
    char name[16] = {};
    (void)::pthread_getname_np(::pthread_self(), name, sizeof(name));
    (void)w.Send(Text(200, name));
  };
  HandlerPool named;
  named.bound.name = "named-handler";
  TestServer plain(own_name), set(WithHandlerPool(own_name, named));
  ASSERT_TRUE(plain.error.ok() && set.error.ok());
  for (auto [ts, want] : {std::pair{&plain, "http-handler"}, std::pair{&set, "named-handler"}}) {
    RawConn c(ts->addr);
    c.Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.Read().body(), want);
  }
}

// One TLS 1.3 connection to a test server, by hand: requests written whole,
// answers read by their length; `key_updates` counts the server's.
class TlsConn {
 public:
  TlsConn(const std::string& addr, const std::string& ca_file) {
    const auto colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_msg_callback_arg(ssl_, this);
    SSL_set_msg_callback(ssl_, [](int write_p, int, int type, const void* buf, size_t len, SSL*, void* arg) {
      if (!write_p && type == SSL3_RT_HANDSHAKE && len > 0 && *static_cast<const uint8_t*>(buf) == SSL3_MT_KEY_UPDATE) {
        static_cast<TlsConn*>(arg)->key_updates++;
      }
    });
    ok_ = ok_ && SSL_connect(ssl_) == 1;
  }
  ~TlsConn() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  void Write(const std::string& s) { ASSERT_EQ(SSL_write(ssl_, s.data(), static_cast<int>(s.size())), s.size()); }
  // One answer: its head and a body of its Content-Length.
  std::string Read() {
    size_t end;
    while ((end = got_.find("\r\n\r\n")) == std::string::npos && More()) {
    }
    if (end == std::string::npos) return "";
    const auto at = got_.find("Content-Length: ");
    const size_t len = at < end ? std::stoul(got_.substr(at + 16)) : 0;
    while (got_.size() < end + 4 + len && More()) {
    }
    std::string one = got_.substr(0, end + 4 + len);
    got_.erase(0, one.size());
    return one;
  }
  // Waits for the server's key update, taking the records without bytes
  // before it on the way; false if bytes or the end come first.
  bool WaitForKeyUpdate() {
    const int flags = ::fcntl(fd_, F_GETFL);
    bool none = true;
    while (none && key_updates == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 60000) != 1) return false;
      ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
      char c;
      const int n = SSL_read(ssl_, &c, 1);
      none = n <= 0 && SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ;
      ::fcntl(fd_, F_SETFL, flags);
    }
    return none;
  }

  int key_updates = 0;

 private:
  bool More() {
    char buf[16384];
    const int n = SSL_read(ssl_, buf, sizeof(buf));
    if (n <= 0) return false;
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string got_;
};

// A keep-alive TLS 1.3 connection answered on its loop, quiet for a while,
// gives back its answer room, read room and TLS session (the server's key
// update shows the session went); its next answers arrive whole and in
// order as before.
TEST(LoopAnswerTest, AQuietConnectionGivesItsRoomBackAndAnswersOnWhole) {
  testing::TestPki pki;
  ServerOptions o;
  o.tls = pki.ServerFiles(false);
  const std::string pad(6000, 'p');
  TestServer ts(WithHandlerPool([&](ServerRequest& r, ResponseWriter& w) { (void)w.Send(Text(200, r.path + pad)); },
                                {.on_loop = [](const ServerRequest&) { return true; }}),
                o);
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  TlsConn c(ts.addr, pki.ca.cert_file);
  ASSERT_TRUE(c.ok());
  c.Write("GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string first = c.Read();
  ASSERT_TRUE(first.ends_with("\r\n\r\n/first" + pad)) << first.substr(0, 200);
  ASSERT_TRUE(c.WaitForKeyUpdate());
  EXPECT_EQ(c.key_updates, 1);
  c.Write("GET /second HTTP/1.1\r\nHost: h\r\n\r\nGET /third HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string second = c.Read(), third = c.Read();
  EXPECT_TRUE(second.ends_with("\r\n\r\n/second" + pad)) << second.substr(0, 200);
  EXPECT_TRUE(third.ends_with("\r\n\r\n/third" + pad)) << third.substr(0, 200);
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n") && third.starts_with("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace unicorv::base::http
