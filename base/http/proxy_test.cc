// The client through a forward proxy: a small relay of the test's own that
// tunnels CONNECT and answers plain requests itself.
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/http/http.h"
#include "base/http/conn.h"
#include "base/http/test_util.h"

namespace unicorv::base::http {
namespace {

using testing::TestPki;
using testing::TestServer;

// Each accepted connection gets a thread that serves one request head: it is refused with 407,
// answered directly, or turned into a tunnel. Serve never closes its client socket. The destructor
// does that after the joins, so a descriptor number cannot be reused while a thread still works
// with it.
class RelayProxy {
 public:
  explicit RelayProxy(bool require_auth) : require_auth_(require_auth) {
    lfd_ = *Listen("127.0.0.1:0");
    addr = LocalAddress(lfd_);
    accept_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(lfd_, nullptr, nullptr);
        if (fd < 0) return;
        // Recording the descriptor and starting its thread are one step under the lock. The new
        // thread may run at once, but waits at its own lock in Serve until this one is released.
        base::MutexLock l(mu_);
        fds_.push_back(fd);
        conns_.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }
  // The order matters. Shutting the listener down ends the accept loop, and joining it means that
  // no connection is added any more. Only then does shutting every client socket reach all of
  // them, which wakes threads blocked in recv or poll so that they can be joined.
  ~RelayProxy() {
    ::shutdown(lfd_, SHUT_RDWR);
    accept_.join();
    {
      base::MutexLock l(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without holding mu_, since a thread still on its way to record its request line needs
    // that lock to finish.
    for (auto& t : conns_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(lfd_);
  }
  std::vector<std::string> Seen() {
    base::MutexLock l(mu_);
    return seen_;
  }

  std::string addr;

 private:
  static void SendAll(int fd, std::string_view s) {
    while (!s.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error instead of a SIGPIPE that would end the test process. The rest
      // is dropped then.
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }

  void Serve(int fd) {
    // Read one byte at a time so that nothing past the blank line is consumed. What a client sends
    // after its CONNECT head belongs to the tunnel and must still be in the socket when the copy
    // loop starts.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    std::string line = head.substr(0, head.find("\r\n"));
    bool authed = head.find("Proxy-Authorization: Basic dXNlcjpwQHNz\r\n") != std::string::npos;  // user:p@ss
    {
      // Recorded before any decision, so refused requests show up in Seen() too.
      base::MutexLock l(mu_);
      seen_.push_back(line + (authed ? " +auth" : ""));
    }
    if (require_auth_ && !authed) {
      SendAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (line.rfind("CONNECT ", 0) != 0) {
      std::string body = "via proxy " + line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      return;
    }
    std::string hostport = line.substr(8, line.rfind(' ') - 8);
    std::string host, port;
    if (!internal::SplitHostPort(hostport, host, port).ok()) return;
    addrinfo* ai = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), nullptr, &ai) != 0) return;
    int up = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = ::connect(up, ai->ai_addr, ai->ai_addrlen) == 0;
    ::freeaddrinfo(ai);
    if (!ok) {
      ::close(up);
      return;
    }
    // Sent only once the upstream connection stands, because the client takes all that follows
    // this head as bytes from the server.
    SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    for (;;) {
      if (::poll(p, 2, -1) < 0) break;
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        // POLLHUP and POLLERR count as well: the recv below then reports the end or the error. If
        // they were skipped, poll would return at once again and again.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          done = true;
          break;
        }
        // With two entries, 1 - i is the other side. Either side's end stops both directions.
        SendAll(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
      }
      if (done) break;
    }
    ::close(up);
  }

  bool require_auth_;
  int lfd_ = -1;
  std::thread accept_;
  base::Mutex mu_;
  std::vector<int> fds_ GUARDED_BY(mu_);
  // Needs no lock: only the accept thread adds to it, and the destructor reads it after joining
  // that thread.
  std::vector<std::thread> conns_;
  std::vector<std::string> seen_ GUARDED_BY(mu_);
};

Response Hello(ServerRequest& r) {
  Response res{bh::status::ok, 11};
  res.body() = "hello " + r.path;
  return res;
}

TEST(ProxyTest, HttpsGoesThroughATunnelAndStillVerifiesTheServer) {
  TestPki pki;
  ServerOptions so;
  so.tls = pki.ServerFiles(false);
  TestServer server([](ServerRequest& r, ResponseWriter& w) { (void)w.Send(Hello(r)); }, so);
  RelayProxy proxy(/*require_auth=*/true);
  ClientOptions o;
  o.tls = pki.ClientFiles(nullptr);
  o.tls->server_name = "localhost";
  // The "@" of the password is written %40, as a bare one would read as the end of the user
  // information. The relay accepts only the decoded form.
  o.proxy = [&](std::string_view) -> base::Result<std::string> { return "http://user:p%40ss@" + proxy.addr; };
  Client c(o);
  for (int i = 0; i < 2; ++i) {  // the second call reuses the tunnel
    auto res = c.Do(server.Url("/x", true), Request{bh::verb::get, "/", 11});
    ASSERT_TRUE(res.ok()) << res.status().message();
    EXPECT_EQ(res->body(), "hello /x");
  }
  // A single entry for two requests shows that the tunnel was reused. It also shows that the
  // credentials went with the first CONNECT, since an attempt without them would have left a line
  // of its own.
  EXPECT_EQ(proxy.Seen(), (std::vector<std::string>{"CONNECT " + server.addr + " HTTP/1.1 +auth"}));

  // A server the client does not trust stays untrusted through the tunnel.
  ClientOptions strict = o;
  // Starts from default TLS options, so that neither the CA nor the server name set above carries
  // over, and then trusts only the other CA.
  strict.tls = ClientOptions{}.tls;
  strict.tls.emplace();
  strict.tls->trusted_ca_file = pki.other_ca.cert_file;
  Client s(strict);
  auto res = s.Do(server.Url("/x", true), Request{bh::verb::get, "/", 11});
  ASSERT_FALSE(res.ok());
  // The message names the server's address and not the proxy's: the handshake that failed is the
  // one inside the tunnel.
  EXPECT_NE(res.status().message().find("TLS handshake with " + server.addr), std::string::npos)
      << res.status().message();
}

TEST(ProxyTest, PlainRequestsGoInAbsoluteFormAndRefusalsAreErrors) {
  RelayProxy open(/*require_auth=*/false);
  ClientOptions o;
  o.proxy = [&](std::string_view url) -> base::Result<std::string> {
    return url.find("direct") != std::string_view::npos ? "" : "http://" + open.addr;
  };
  Client c(o);
  // Names under .invalid never resolve, so an answer shows that the client left the host to the
  // proxy.
  auto res = c.Do("http://example.invalid:8080/a?b=1", Request{bh::verb::get, "/", 11});
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(res->body(), "via proxy http://example.invalid:8080/a?b=1");

  TestServer server([](ServerRequest& r, ResponseWriter& w) { (void)w.Send(Hello(r)); });
  auto direct = c.Do(server.Url("/direct"), Request{bh::verb::get, "/", 11});
  ASSERT_TRUE(direct.ok()) << direct.status().message();
  // The relay would have answered "via proxy ...", so this body can only come from the server
  // itself.
  EXPECT_EQ(direct->body(), "hello /direct");

  RelayProxy closed(/*require_auth=*/true);
  ClientOptions no_auth;
  no_auth.proxy = [&](std::string_view) -> base::Result<std::string> { return "http://" + closed.addr; };
  Client d(no_auth);
  // An https URL makes the client send CONNECT first. The relay refuses before it looks the host
  // up, and its status line has to reach the caller as an error, not as a response.
  auto refused = d.Do("https://example.invalid/", Request{bh::verb::get, "/", 11});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().message().find("proxyconnect tcp: 407 Proxy Authentication Required"), std::string::npos)
      << refused.status().message();

  no_auth.proxy = [](std::string_view) -> base::Result<std::string> { return "socks5://127.0.0.1:1"; };
  Client e(no_auth);
  auto bad = e.Do("http://example.invalid/", Request{bh::verb::get, "/", 11});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.status().message().find("unsupported proxy scheme \"socks5\""), std::string::npos);
}

}  // namespace
}  // namespace unicorv::base::http

namespace unicorv::base::http {
namespace {

TEST(ClientDialTest, ARefusedDialHasItsOwnKind) {
  auto lfd = Listen("127.0.0.1:0");
  ASSERT_TRUE(lfd.ok());
  // Read while the socket is still open, since the system picked the port and the closed
  // descriptor could no longer tell it.
  std::string addr = LocalAddress(*lfd);
  ::close(*lfd);  // nothing listens there now
  Client c;
  auto res = c.Do("http://" + addr + "/", Request{bh::verb::get, "/", 11});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.status(), kErrConnectionRefused)) << res.status().message();
}

}  // namespace
}  // namespace unicorv::base::http
