// Test helpers: a raw connection over a socket descriptor, and a SPDY echo
// server over loopback TLS that keeps its server-side connections.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/http/test_util.h"
#include "machinery/util/httpstream/spdy/roundtripper.h"
#include "machinery/util/httpstream/spdy/upgrade.h"

namespace unicorv::machinery::util::httpstream::spdy::testing {

// A HijackedConn over a descriptor it owns (a socketpair end).
class FdConn final : public base::http::HijackedConn {
 public:
  // Takes over `fd`: the caller must not close it afterwards.
  explicit FdConn(int fd) : fd_(fd) {}
  // The descriptor is released here and not in Close, so its number stays reserved while another
  // thread may still be inside Read or Write.
  ~FdConn() override { ::close(fd_); }
  base::Result<size_t> Read(char* buf, size_t n) override {
    // With the initial 0 the poll is skipped and the read blocks until data, end or error. With
    // 50, a quiet peer gives DeadlineExceeded after about 50 ms. A poll that fails falls through,
    // so the read reports the error.
    if (int ms = read_ms_.load(); ms > 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) == 0) return base::DeadlineExceeded("read timeout");
    }
    ssize_t k = ::read(fd_, buf, n);
    // A read of 0 is the peer's end of stream and goes back as an OK size of 0, which is not the
    // same as an error.
    if (k < 0) return base::Unavailable("read failed");
    return static_cast<size_t>(k);
  }
  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      // The socket may take just part of the data: if 4 of 10 bytes go, the loop comes round with
      // the other 6. MSG_NOSIGNAL turns a vanished peer into an error return, where SIGPIPE would
      // by default kill the test process.
      ssize_t k = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (k <= 0) return base::Unavailable("write failed");
      data.remove_prefix(static_cast<size_t>(k));
    }
    return base::OkStatus();
  }
  // Seen by the next Read; a poll already waiting keeps its old limit. The field is atomic because
  // the setter may run on another thread than the reader.
  void SetReadTimeout(std::chrono::milliseconds d) override { read_ms_ = static_cast<int>(d.count()); }
  void SetWriteTimeout(std::chrono::milliseconds) override {}
  // Shutting down both directions wakes a thread blocked in read, which closing the descriptor
  // would not reliably do.
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }
  void CloseWrite() override { ::shutdown(fd_, SHUT_WR); }
  const base::http::ConnInfo& Info() const override { return info_; }

 private:
  int fd_;
  std::atomic<int> read_ms_{0};
  base::http::ConnInfo info_;
};

// A file that cannot be opened gives an empty string, not an error.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads a stream to its end.
inline base::Result<std::string> ReadAll(Stream& s) {
  std::string out;
  char buf[8192];
  while (true) {
    // An error discards what was gathered so far; text is returned just for a stream that ended in
    // order.
    UNICORV_ASSIGN_OR_RETURN(size_t n, s.Read(buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

// An upgrade of `url` straight to its host (no proxy), offering `versions`
// in X-Stream-Protocol-Version: the answer, and the connection for a 101.
struct Upgraded {
  net::Response resp;
  // Null unless resp.status is 101.
  std::unique_ptr<Connection> conn;
};
inline base::Result<Upgraded> UpgradeTo(const std::string& url, const std::vector<std::string>& versions,
                                        std::shared_ptr<net::TlsClientConfig> tls = nullptr) {
  SpdyRoundTripper rt(std::move(tls), false);
  rt.proxier = std::make_shared<const net::ProxyFn>(
      [](const net::Request&) -> base::Result<std::optional<net::Url>> { return std::optional<net::Url>(); });
  net::Request req;
  req.method = "POST";
  UNICORV_ASSIGN_OR_RETURN(req.url, net::ParseUrl(url));
  // Add keeps the versions as separate values in the caller's order, where setting the header
  // would leave the last one.
  for (const auto& v : versions) req.header.Add(kHeaderProtocolVersion, v);
  Upgraded out;
  UNICORV_ASSIGN_OR_RETURN(out.resp, rt.RoundTrip(req));
  // A refused upgrade is still an OK result, so tests can inspect the answer; check the status
  // before using `conn`.
  if (out.resp.status != 101) return out;
  if (auto err = rt.NewConnection(out.resp, &out.conn)) return base::Unavailable(err.Text());
  return out;
}

// Copies each stream back to its sender, then half-closes it.
class EchoServer {
 public:
  explicit EchoServer(bool tls = true)
      : server_([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) { Serve(r, w); },
                Options(tls)),
        tls_(tls) {}
  ~EchoServer() {
    // The connections are moved out under the lock but closed without it, because Serve and the
    // stream handler take mu_ as well.
    std::vector<std::unique_ptr<Connection>> conns;
    {
      base::MutexLock lock(mu_);
      conns.swap(conns_);
    }
    for (auto& c : conns) (void)c->Close();
    // An echo thread leaves its loop when a Read or Write fails or the stream ends, so joining
    // before the connections are closed could wait forever on an idle stream.
    for (auto& t : threads_) t.join();
  }

  std::string Url() const { return server_.Url("/exec", tls_); }
  std::shared_ptr<net::TlsClientConfig> ClientTls() const {
    auto cfg = std::make_shared<net::TlsClientConfig>();
    cfg->ca_pem = ReadFile(pki_.ca.cert_file);
    return cfg;
  }
  // Waits until `n` server-side connections exist; the last one.
  Connection* WaitConn(size_t n = 1) {
    // A time-out marks the test as failed but does not stop it, so callers can still get null, or
    // an earlier connection. The pointer stays owned by this server and is valid until its
    // destructor.
    base::MutexLock lock(mu_);
    EXPECT_TRUE(cv_.WaitFor(lock, std::chrono::seconds(30), [&]() REQUIRES(mu_) { return conns_.size() >= n; }))
        << "no server-side connection came up";
    return conns_.empty() ? nullptr : conns_.back().get();
  }
  // Streams refused when their "refuse" header is set.
  std::atomic<int> refused{0};

 private:
  base::http::ServerOptions Options(bool tls) const {
    base::http::ServerOptions o;
    if (tls) o.tls = pki_.ServerFiles(false);
    return o;
  }
  void Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    SpdyResponseUpgrader up;
    auto conn = up.UpgradeResponse(w, r, {}, [this](std::shared_ptr<Stream> s, base::Notification&) {
      if (s->Headers().Has("Refuse")) {
        ++refused;
        return base::InvalidArgument("refused by the test");
      }
      base::MutexLock lock(mu_);
      // Each stream gets its own thread, so the handler returns at once and does not block on the
      // peer. The captured `s` keeps the stream alive after that.
      threads_.emplace_back([s] {
        char buf[4096];
        while (true) {
          auto n = s->Read(buf);
          if (!n.ok() || *n == 0) break;
          if (!s->Write(std::string_view(buf, *n)).ok()) break;
        }
        (void)s->Close();
      });
      return base::OkStatus();
    });
    if (!conn) return;
    // Moving the connection into conns_ keeps it alive once this request handler returns; the
    // notification wakes WaitConn.
    base::MutexLock lock(mu_);
    conns_.push_back(std::move(conn));
    cv_.NotifyAll();
  }

  // Must stay declared before server_: Options reads it while server_ is being constructed. tls_
  // comes later, which is why the constructor hands Options its parameter and not the field.
  base::http::testing::TestPki pki_;
  base::http::testing::TestServer server_;
  bool tls_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::unique_ptr<Connection>> conns_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_;
};

}  // namespace unicorv::machinery::util::httpstream::spdy::testing
