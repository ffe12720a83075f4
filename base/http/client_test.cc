#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "base/http/body_ready.h"
#include "base/http/conn_reset.h"
#include "base/http/http.h"
#include "base/http/reset_testing.h"
#include "base/http/stall_testing.h"
#include "base/http/test_util.h"
#include "base/stop.h"
#include "base/testing/held_port.h"

namespace unicorv::base::http {
namespace {

using testing::TestServer;

Request Get() { return Request{bh::verb::get, "/", 11}; }

Response Text(int status, std::string body) {
  Response res{static_cast<bh::status>(status), 11};
  res.body() = std::move(body);
  return res;
}

// Answers with the peer address, the target and the Host field.
void Who(ServerRequest& r, ResponseWriter& w) {
  (void)w.Send(Text(200, r.conn.remote_addr + " " + std::string(r.msg.target()) + " " +
                             std::string(r.msg[bh::field::host]) + " " + r.msg.body()));
}

std::string Peer(const Response& res) { return res.body().substr(0, res.body().find(' ')); }

TEST(ClientTest, ReusesKeptConnectionsPerHost) {
  TestServer ts(Who);
  ASSERT_TRUE(ts.error.ok());
  Client pooled;
  std::set<std::string> peers;
  for (int i = 0; i < 3; ++i) {
    auto res = pooled.Do(ts.Url("/x"), Get());
    ASSERT_TRUE(res.ok()) << res.status().ToString();
    peers.insert(Peer(*res));
  }
  EXPECT_EQ(peers.size(), 1u);

  ClientOptions none;
  none.max_idle_per_host = 0;
  Client unpooled(none);
  peers.clear();
  for (int i = 0; i < 3; ++i) peers.insert(Peer(*unpooled.Do(ts.Url("/x"), Get())));
  EXPECT_EQ(peers.size(), 3u);

  // A request asking to close does not leave its connection in the pool.
  Request close = Get();
  close.keep_alive(false);
  auto a = pooled.Do(ts.Url("/x"), close);
  auto b = pooled.Do(ts.Url("/x"), close);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(Peer(*a), Peer(*b));
}

TEST(ClientTest, ClosingIdleConnectionsEmptiesThePool) {
  TestServer ts(Who);
  ASSERT_TRUE(ts.error.ok());
  Client client;
  client.CloseIdleConnections();  // on an empty pool: nothing to do
  auto first = client.Do(ts.Url("/x"), Get());
  ASSERT_TRUE(first.ok()) << first.status().ToString();
  client.CloseIdleConnections();
  auto second = client.Do(ts.Url("/x"), Get());
  ASSERT_TRUE(second.ok()) << second.status().ToString();
  EXPECT_NE(Peer(*second), Peer(*first));
  // The pool keeps working afterwards.
  auto third = client.Do(ts.Url("/x"), Get());
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(Peer(*third), Peer(*second));
}

// The hook dials the test server whatever the URL names; the URL's host still
// goes in the Host field, and a failed dial is returned with its URL.
TEST(ClientTest, ADialHookOpensTheConnectionInPlaceOfTCP) {
  TestServer ts(Who);
  ASSERT_TRUE(ts.error.ok());
  std::vector<std::string> dialed;
  ClientOptions o;
  o.dial = [&](const std::string& host, const std::string& port, std::stop_token) -> base::Result<base::UniqueFd> {
    dialed.push_back(host + ":" + port);
    if (host == "refused.test") return base::Status(kErrConnectionRefused, "tunnel: no way through");
    auto listen_port = ts.addr.substr(ts.addr.rfind(':') + 1);
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(listen_port)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) return base::Internal("connect");
    return fd;
  };
  Client client(o);
  auto res = client.Do("http://node-a.test:10250/stats", Get());
  ASSERT_TRUE(res.ok()) << res.status().ToString();
  EXPECT_EQ(res->body().substr(res->body().find(' ') + 1), "/stats node-a.test:10250 ");
  auto again = client.Do("http://node-a.test:10250/stats", Get());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(dialed.size(), 1u);  // the hooked connection is pooled like any other

  auto refused = client.Do("http://refused.test:1/x", Get());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.status(), kErrConnectionRefused));
  EXPECT_NE(refused.status().message().find("refused.test:1"), std::string::npos) << refused.status().ToString();
}

// A TLS 1.3 server that sends key updates of its own, as one carrying the
// session on itself does once its answer's bytes are out: after a streamed
// answer's first chunk, and after a whole answer on a kept connection. A
// key update is neither bytes of a body nor the connection's end: a relay
// asking whether more is here must not then wait for the next chunk with
// the first one unsent, and the kept connection is used again. The
// connection is a socket pair through the dial hook, so what the server
// sent is at the client's end once its call returns.
TEST(ClientTest, AServersKeyUpdateIsNoBodyBytesNorAnEnd) {
  testing::TestPki pki;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_NE(ctx, nullptr);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  ASSERT_EQ(SSL_CTX_use_certificate_file(ctx.get(), pki.server.cert_file.c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), pki.server.key_file.c_str(), SSL_FILETYPE_PEM), 1);

  constexpr auto kWait = std::chrono::seconds(60);
  std::atomic<int> server_fd{-1};
  int dials = 0;
  base::Notification dialled, first_sent, asked, second_sent, ended_sent;
  ClientOptions o;
  o.tls = pki.ClientFiles(nullptr);
  o.dial = [&](const std::string&, const std::string&, std::stop_token) -> base::Result<base::UniqueFd> {
    if (++dials > 1) return base::Internal("dialled again");
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return base::Internal("socketpair");
    server_fd = fds[0];
    dialled.Notify();
    return base::UniqueFd(fds[1]);
  };
  Client client(o);

  std::thread server([&] {
    if (!dialled.WaitFor(kWait)) return;
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, server_fd);
    auto head = [&] {
      std::string got;
      char c;
      while (got.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &c, 1) == 1) got += c;
      return got;
    };
    auto write = [&](std::string_view s) { return SSL_write(ssl, s.data(), static_cast<int>(s.size())) > 0; };
    auto key_update = [&] {
      return SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED) == 1 && SSL_do_handshake(ssl) == 1;
    };
    bool ok = SSL_accept(ssl) == 1 && head().starts_with("GET /follow ") &&
              write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nb\r\nfirst line\n\r\n") && key_update();
    first_sent.Notify();
    ok = ok && asked.WaitFor(kWait) && write("c\r\nsecond line\n\r\n");
    second_sent.Notify();
    ok = ok && write("0\r\n\r\n") && key_update();
    ended_sent.Notify();
    if (ok && head().starts_with("GET /again ")) (void)write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    SSL_free(ssl);
    ::close(server_fd);
  });
  struct Join {
    std::thread& t;
    Client& c;
    base::Notification& asked;
    ~Join() {
      asked.Notify();
      c.CloseIdleConnections();
      t.join();
    }
  } join{server, client, asked};

  auto body = client.Open("https://localhost:1/follow", Get());
  ASSERT_TRUE(body.ok()) << body.status().ToString();
  auto first = (*body)->Next();
  ASSERT_TRUE(first.ok()) << first.status().ToString();
  EXPECT_EQ(*first, "first line\n");
  ASSERT_TRUE(first_sent.WaitFor(kWait));
  EXPECT_FALSE(BodyReady(**body)) << "a key update taken for body bytes";
  asked.Notify();
  ASSERT_TRUE(second_sent.WaitFor(kWait));
  EXPECT_TRUE(BodyReady(**body));
  EXPECT_EQ(testing::ReadRest(**body), "second line\n");

  ASSERT_TRUE(ended_sent.WaitFor(kWait));
  auto again = client.Do("https://localhost:1/again", Get());
  ASSERT_TRUE(again.ok()) << again.status().ToString();
  EXPECT_EQ(again->body(), "ok");
  EXPECT_EQ(dials, 1);
}

TEST(ClientTest, TargetHostAndBodyComeFromUrlAndRequest) {
  TestServer ts(Who);
  ASSERT_TRUE(ts.error.ok());
  Client client;
  auto res = client.Do(ts.Url("/p/q?a=1&b=%20#frag"), Get());
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->body().substr(res->body().find(' ') + 1), "/p/q?a=1&b=%20 " + ts.addr + " ");

  Request post{bh::verb::post, "ignored", 11};
  post.set(bh::field::host, "example.test");
  post.body() = "payload";
  res = client.Do(ts.Url(""), post);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->body().substr(res->body().find(' ') + 1), "/ example.test payload");
}

TEST(ClientTest, ConcurrentCallsShareThePool) {
  std::atomic<int> served{0};
  TestServer ts([&](ServerRequest& r, ResponseWriter& w) {
    ++served;
    (void)w.Send(Text(200, r.path));
  });
  ASSERT_TRUE(ts.error.ok());
  Client client;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string path = "/" + std::to_string(t) + "/" + std::to_string(i);
        auto res = client.Do(ts.Url(path), Get());
        if (res.ok() && res->body() == path) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 200);
  EXPECT_EQ(served, 200);
}

// A server that answers one request per connection and then closes it
// without saying so, as a server does when an idle time-out passes.
class OneShotServer {
 public:
  OneShotServer() {
    lfd_ = *Listen("127.0.0.1:0");
    addr = LocalAddress(lfd_);
    thread_ = std::thread([this] {
      for (int i = 0; i < 2; ++i) {
        int fd = ::accept(lfd_, nullptr, nullptr);
        if (fd < 0) return;
        testing::ReadHead(fd);
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        (void)!::write(fd, answer.data(), answer.size());
        ::close(fd);
      }
    });
  }
  ~OneShotServer() {
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
  }
  std::string addr;

 private:
  int lfd_;
  std::thread thread_;
};

TEST(ClientTest, ConnectionClosedWhileIdleIsNotReused) {
  OneShotServer s;
  Client client;
  for (int i = 0; i < 2; ++i) {
    auto res = client.Do("http://" + s.addr + "/", Get());
    ASSERT_TRUE(res.ok()) << i << ": " << res.status().ToString();
    EXPECT_EQ(res->body(), "ok");
  }
}

// A server that reads the request and resets the connection (a zero linger
// time makes the close send RST): the failure is a reset by kind, which
// callers that repeat reads test for; a plain end is not.
TEST(ClientTest, AResetConnectionIsAResetByKind) {
  for (bool reset : {true, false}) {
    int lfd = *Listen("127.0.0.1:0");
    const std::string addr = LocalAddress(lfd);
    std::thread server([lfd, reset] {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd >= 0) testing::ReadHeadThenClose(fd, reset);
    });
    Client client;
    auto res = client.Do("http://" + addr + "/", Get());
    server.join();
    ::close(lfd);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(base::Is(res.status(), kErrConnectionReset), reset) << res.status().ToString();
    EXPECT_NE(res.status().message().find("GET http://" + addr + "/"), std::string::npos) << res.status().ToString();
  }
}

TEST(ClientTest, CancelClosesTheConnectionAndReturnsAtOnce) {
  Notification in_handler, gone;
  TestServer ts([&](ServerRequest& r, ResponseWriter& w) {
    std::stop_callback cb(r.gone, [&] { gone.Notify(); });
    in_handler.Notify();
    gone.Wait();
  });
  ASSERT_TRUE(ts.error.ok());
  Client client;
  std::stop_source stop;
  std::thread canceller([&] {
    in_handler.Wait();
    stop.request_stop();
  });
  auto res = client.Do(ts.Url("/slow"), Get(), stop.get_token());
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.status().code(), Code::kCancelled) << res.status().ToString();
  EXPECT_NE(res.status().message().find(ts.Url("/slow")), std::string::npos);
  gone.Wait();  // the server saw the connection go

  // A token stopped before the call: nothing is sent.
  auto again = client.Do(ts.Url("/slow"), Get(), stop.get_token());
  EXPECT_EQ(again.status().code(), Code::kCancelled);
}

TEST(ClientTest, CancelEndsAnOpenStream) {
  TestServer ts([](ServerRequest& r, ResponseWriter& w) {
    ASSERT_TRUE(w.StartStream(200, {}).ok());
    ASSERT_TRUE(w.WriteChunk("x").ok());
    while (!r.gone.stop_requested()) base::SleepFor(r.gone, std::chrono::hours(1));
  });
  ASSERT_TRUE(ts.error.ok());
  Client client;
  std::stop_source stop;
  auto s = client.Open(ts.Url("/"), Get(), stop.get_token());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*(*s)->Next(), "x");
  std::thread canceller([&] { stop.request_stop(); });
  canceller.join();
  auto next = (*s)->Next();
  EXPECT_EQ(next.status().code(), Code::kCancelled);
}

// A listener whose accept queue is full: further connects stay unanswered.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(fd_, 0), 0);
    addr = LocalAddress(fd_);
    // Fill the queue; connects past it get no answer at all.
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      socklen_t len = sizeof(to);
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&to), &len);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&to), len);
      fillers_.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::string addr;

 private:
  int fd_;
  std::vector<int> fillers_;
};

TEST(ClientTest, DialTimeoutAndCancelWhileConnecting) {
  FullListener full;
  ClientOptions o;
  o.dial_timeout = std::chrono::milliseconds(50);
  Client quick(o);
  auto res = quick.Do("http://" + full.addr + "/", Get());
  EXPECT_EQ(res.status().code(), Code::kDeadlineExceeded) << res.status().ToString();

  Client patient;  // 30 s dial time-out: only cancelling ends this call
  std::stop_source stop;
  std::thread canceller([&] { stop.request_stop(); });
  auto cancelled = patient.Do("http://" + full.addr + "/", Get(), stop.get_token());
  canceller.join();
  EXPECT_EQ(cancelled.status().code(), Code::kCancelled) << cancelled.status().ToString();
}

// A server that accepts but never answers the ClientHello: the handshake
// ends at its own 10 s however far off the dial's limit is, and at the
// dial's limit when that comes sooner. A stop between the two would end the
// call as cancelled.
TEST(ClientTest, TlsHandshakeLimit) {
  struct Case {
    std::chrono::milliseconds dial;
    std::chrono::seconds stop_after;
  };
  for (Case c : {Case{std::chrono::hours(1), std::chrono::seconds(25)},
                 Case{std::chrono::seconds(1), std::chrono::seconds(8)}}) {
    testing::StalledListener stalled;
    ClientOptions o;
    o.dial_timeout = c.dial;
    Client client(o);
    std::stop_source stop;
    auto done = std::async(std::launch::async, [&] { return client.Do("https://" + stalled.addr + "/", Get(), stop.get_token()); });
    if (done.wait_for(c.stop_after) != std::future_status::ready) stop.request_stop();
    auto res = done.get();
    EXPECT_EQ(res.status().code(), Code::kDeadlineExceeded) << res.status().ToString();
    EXPECT_NE(res.status().message().find("TLS handshake with " + stalled.addr + ": i/o timeout"), std::string::npos)
        << res.status().ToString();
  }
}

// Dialled connections probe a silent peer after 30 s, every 30 s.
TEST(ClientTest, DialledConnectionsKeepAlive) {
  TestServer ts(Who);
  ASSERT_TRUE(ts.error.ok());
  Client client;
  ASSERT_TRUE(client.Do(ts.Url("/"), Get()).ok());
  testing::KeepAliveSetting k = testing::KeepAliveTowards(ts.addr);  // the idle pooled connection
  EXPECT_EQ(k.on, 1);
  EXPECT_EQ(k.idle, 30);
  EXPECT_EQ(k.interval, 30);
}

TEST(ClientTest, ResponseHeaderTimeout) {
  TestServer ts([](ServerRequest& r, ResponseWriter& w) {
    while (!r.gone.stop_requested()) base::SleepFor(r.gone, std::chrono::hours(1));
  });
  ASSERT_TRUE(ts.error.ok());
  ClientOptions o;
  o.response_header_timeout = std::chrono::milliseconds(20);
  Client client(o);
  auto res = client.Do(ts.Url("/"), Get());
  EXPECT_EQ(res.status().code(), Code::kDeadlineExceeded) << res.status().ToString();
}

TEST(ClientTest, BodyLimitAndNoRedirects) {
  TestServer ts([](ServerRequest& r, ResponseWriter& w) {
    if (r.path == "/big") {
      (void)w.Send(Text(200, std::string(2048, 'z')));
    } else if (r.path == "/moved") {
      Response res = Text(307, "");
      res.set(bh::field::location, "/elsewhere");
      (void)w.Send(std::move(res));
    } else if (r.path == "/stream") {
      ASSERT_TRUE(w.StartStream(200, {}).ok());
      for (int i = 0; i < 4; ++i) (void)w.WriteChunk(std::string(1000, 'a' + i));
    } else {
      (void)w.Send(Text(200, "small"));
    }
  });
  ASSERT_TRUE(ts.error.ok());
  ClientOptions o;
  o.max_body_bytes = 1024;
  Client client(o);
  auto big = client.Do(ts.Url("/big"), Get());
  EXPECT_EQ(big.status().code(), Code::kResourceExhausted) << big.status().ToString();
  auto chunked = client.Do(ts.Url("/stream"), Get());
  EXPECT_EQ(chunked.status().code(), Code::kResourceExhausted);
  auto small = client.Do(ts.Url("/small"), Get());
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->body(), "small");
  auto moved = client.Do(ts.Url("/moved"), Get());
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->result_int(), 307);
  EXPECT_EQ((*moved)[bh::field::location], "/elsewhere");
  // A stream is not held to the whole-answer limit.
  auto s = client.Open(ts.Url("/stream"), Get());
  ASSERT_TRUE(s.ok());
  size_t total = 0;
  for (;;) {
    auto part = (*s)->Next();
    ASSERT_TRUE(part.ok()) << part.status().ToString();
    if (part->empty()) break;
    total += part->size();
  }
  EXPECT_EQ(total, 4000u);
  // So is an answer of a known length read as a stream.
  auto sized = client.Open(ts.Url("/big"), Get());
  ASSERT_TRUE(sized.ok()) << sized.status().ToString();
  EXPECT_EQ(testing::ReadRest(**sized), std::string(2048, 'z'));
}

TEST(ClientTest, AnswerSentBeforeTheBodyEndsIsReturned) {
  ServerOptions o;
  o.max_body_bytes = 16;
  TestServer ts(Who, o);
  ASSERT_TRUE(ts.error.ok());
  Client client;
  Request post{bh::verb::post, "/", 11};
  post.body() = std::string(4 << 20, 'p');
  auto res = client.Do(ts.Url("/upload"), post);
  ASSERT_TRUE(res.ok()) << res.status().ToString();
  EXPECT_EQ(res->result_int(), 413);
}

TEST(ClientTest, HeadAnswerHasNoBodyAndKeepsTheConnection) {
  TestServer ts(Who);
  ASSERT_TRUE(ts.error.ok());
  Client client;
  auto first = client.Do(ts.Url("/"), Get());
  ASSERT_TRUE(first.ok());
  auto head = client.Do(ts.Url("/"), Request{bh::verb::head, "/", 11});
  ASSERT_TRUE(head.ok()) << head.status().ToString();
  EXPECT_TRUE(head->body().empty());
  EXPECT_EQ((*head)[bh::field::content_length], std::to_string(first->body().size()));
  auto after = client.Do(ts.Url("/"), Get());
  ASSERT_TRUE(after.ok()) << after.status().ToString();
  EXPECT_EQ(Peer(*after), Peer(*first));
}

TEST(ClientTest, ErrorsNameTheUrl) {
  base::testing::HeldPort nobody;  // held for the test: nothing listens there
  std::string addr = nobody.addr();
  Client client;
  std::string url = "http://" + addr + "/gone";
  auto res = client.Do(url, Get());
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.status().code(), Code::kUnavailable);
  EXPECT_NE(res.status().message().find("GET " + url), std::string::npos) << res.status().message();

  for (std::string bad : {"ftp://h/", "http://", "http://[::1/", "http://h:port/", "http://::1:80/", "h:80/x",
                          "http://user@h/"}) {
    auto r = client.Do(bad, Get());
    EXPECT_EQ(r.status().code(), Code::kInvalidArgument) << bad;
  }
}

}  // namespace
}  // namespace unicorv::base::http
