// HTTP/2 connections over TLS given away by their first bytes, driven by a
// raw TLS client that offers "h2" and by the REST client's HTTP/2 transport.
#include "base/http/handover.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <string>

#include "base/clock/clock.h"
#include "base/file.h"
#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "client/rest/http2_transport.h"

namespace unicorv::base::http {
namespace {

using testing::KeyCert;
using testing::RawConn;
using testing::TestPki;
using testing::TestServer;
using testing::Text;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// TLS over a loopback connection offering `alpn` (wire form), with `leaf`
// as its certificate (null: none).
class H2TlsClient {
 public:
  H2TlsClient(const std::string& addr, const TestPki& pki, const KeyCert* leaf, std::string_view alpn = "\x02h2")
      : tcp_(addr) {
    timeval t{30, 0};
    setsockopt(tcp_.fd(), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t));
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, pki.ca.cert_file.c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (leaf) {
      SSL_CTX_use_certificate_file(ctx_, leaf->cert_file.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx_, leaf->key_file.c_str(), SSL_FILETYPE_PEM);
    }
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned>(alpn.size()));
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, tcp_.fd());
    connected = SSL_connect(ssl_) == 1;
  }
  ~H2TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  void Write(std::string_view s) { ASSERT_EQ(SSL_write(ssl_, s.data(), static_cast<int>(s.size())), s.size()); }
  // What one read gives; "" at the end or on failure.
  std::string Read() {
    char buf[4096];
    int n = SSL_read(ssl_, buf, sizeof(buf));
    return n > 0 ? std::string(buf, n) : "";
  }

  bool connected = false;

 private:
  RawConn tcp_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// What the handover saw and took.
struct Taker {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<std::pair<std::string, bool>> asked GUARDED_BY(mu);  // head, last
  std::unique_ptr<HijackedConn> taken GUARDED_BY(mu);

  Handover Options(std::function<FirstBytes(std::string_view, bool)> decide) {
    Handover h;
    h.decide = [this, decide](std::string_view head, bool last) {
      base::MutexLock l(mu);
      asked.emplace_back(head, last);
      cv.NotifyAll();
      return decide(head, last);
    };
    h.take = [this](std::unique_ptr<HijackedConn> c) {
      base::MutexLock l(mu);
      taken = std::move(c);
      cv.NotifyAll();
    };
    return h;
  }
  std::unique_ptr<HijackedConn> WaitTaken() {
    base::MutexLock l(mu);
    cv.Wait(l, [this]() REQUIRES(mu) { return taken != nullptr; });
    return std::move(taken);
  }
};

class HandoverTest : public ::testing::Test {
 protected:
  ServerOptions Options(bool client_auth) {
    ServerOptions o;
    o.tls = pki.ServerFiles(client_auth);
    o.http2 = true;
    return o;
  }
  Handler Counting() {
    return [this](ServerRequest&, ResponseWriter& w) {
      handled++;
      (void)w.Send(Text(200, "served"));
    };
  }

  TestPki pki;
  Taker taker;
  std::atomic<int> handled{0};
};

TEST_F(HandoverTest, ATakenConnectionReadsItsFirstBytesThenTheRestBothWays) {
  // Taken once "take-me" came: the decision sees the bytes as they come.
  auto decide = [](std::string_view head, bool) {
    return head.find("take-me") != std::string_view::npos ? FirstBytes::kTake : FirstBytes::kMore;
  };
  TestServer ts(WithHandover(Counting(), taker.Options(decide)), Options(true));
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  H2TlsClient c(ts.addr, pki, &pki.client);
  ASSERT_TRUE(c.connected);
  c.Write(std::string(kPreface) + "take");
  {
    base::MutexLock l(taker.mu);
    taker.cv.Wait(l, [&]() REQUIRES(taker.mu) { return !taker.asked.empty(); });
  }
  c.Write("-me");
  auto conn = taker.WaitTaken();
  conn->SetReadTimeout(std::chrono::seconds(30));
  // The client certificate was checked at the handshake, as for any other.
  EXPECT_EQ(conn->Info().peer_cert_common_names, std::vector<std::string>{"client-a"});
  c.Write(" and more");
  const std::string want = std::string(kPreface) + "take-me and more";
  std::string got;
  char buf[256];
  while (got.size() < want.size()) {
    auto n = conn->Read(buf, sizeof(buf));
    ASSERT_TRUE(n.ok() && *n > 0) << got;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, want);
  ASSERT_TRUE(conn->Write("answer").ok());
  // The server spoke first: an empty SETTINGS frame, which draws out the
  // first request of a client that waits for the server's settings.
  std::string read;
  const std::string answer = std::string("\0\0\0\x04\0\0\0\0\0", 9) + "answer";
  while (read.size() < answer.size()) {
    std::string more = c.Read();
    ASSERT_FALSE(more.empty()) << read;
    read += more;
  }
  EXPECT_EQ(read, answer);
  // The server is done with it: its stop leaves the connection open.
  (void)ts.server->Stop();
  ASSERT_TRUE(conn->Write("after").ok());
  EXPECT_EQ(c.Read(), "after");
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(HandoverTest, AClientOfferingANamedProtocolIsTakenUnreadAfterItsHandshake) {
  Handover h = taker.Options([](std::string_view, bool) { return FirstBytes::kServe; });
  h.take_offering = {"grpc-exp"};
  TestServer ts(WithHandover(Counting(), h), Options(false));
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  {
    // "h2" chosen, nothing sent yet: taken all the same.
    H2TlsClient c(ts.addr, pki, nullptr, "\x08grpc-exp\x02h2");
    ASSERT_TRUE(c.connected);
    auto conn = taker.WaitTaken();
    conn->SetReadTimeout(std::chrono::seconds(30));
    c.Write(kPreface);
    std::string got;
    char buf[64];
    while (got.size() < kPreface.size()) {
      auto n = conn->Read(buf, sizeof(buf));
      ASSERT_TRUE(n.ok() && *n > 0) << got;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, kPreface);
  }
  base::MutexLock l(taker.mu);
  EXPECT_TRUE(taker.asked.empty());
}

TEST_F(HandoverTest, AServedConnectionGetsTheBytesReadForTheDecision) {
  // Served once the preface and more came: the HTTP/2 session starts with
  // what was read, and the client's requests are answered.
  auto decide = [](std::string_view head, bool) {
    return head.size() > kPreface.size() ? FirstBytes::kServe : FirstBytes::kMore;
  };
  TestServer ts(WithHandover(Counting(), taker.Options(decide)), Options(false));
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  TlsFiles f;
  f.trusted_ca_pem = *base::ReadFile(pki.ca.cert_file);
  auto client = client::rest::NewTLSTransport({.tls = f});
  for (int i = 0; i < 2; i++) {
    auto res = client->Do({.method = "GET", .url = ts.Url("/x", true)});
    ASSERT_TRUE(res.ok()) << res.status().ToString();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(client::rest::ReadAll(*res->body).value_or(""), "served");
  }
  EXPECT_EQ(handled.load(), 2);
  base::MutexLock l(taker.mu);
  ASSERT_FALSE(taker.asked.empty());
  EXPECT_EQ(taker.asked[0].first.substr(0, kPreface.size()), kPreface);
  EXPECT_FALSE(taker.taken);
}

TEST_F(HandoverTest, AConnectionStillUndecidedWhenTheWaitPassesIsAskedALastTime) {
  base::clock::FakeClock clock;
  ServerOptions o = Options(false);
  o.clock = &clock;
  Handover h = taker.Options([](std::string_view, bool last) { return last ? FirstBytes::kTake : FirstBytes::kMore; });
  h.wait = std::chrono::seconds(2);
  TestServer ts(WithHandover(Counting(), h), o);
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  H2TlsClient c(ts.addr, pki, nullptr);
  ASSERT_TRUE(c.connected);
  c.Write(kPreface);
  {
    // Asked once the preface came: the wait is armed by then.
    base::MutexLock l(taker.mu);
    taker.cv.Wait(l, [&]() REQUIRES(taker.mu) { return !taker.asked.empty(); });
  }
  clock.Step(std::chrono::seconds(2));
  auto conn = taker.WaitTaken();
  base::MutexLock l(taker.mu);
  ASSERT_EQ(taker.asked.size(), 2u);
  EXPECT_EQ(taker.asked[0], std::make_pair(std::string(kPreface), false));
  EXPECT_EQ(taker.asked[1], std::make_pair(std::string(kPreface), true));
}

TEST_F(HandoverTest, AClientWithoutTheRequiredCertificateIsRefusedBeforeAnyDecision) {
  TestServer ts(WithHandover(Counting(), taker.Options([](std::string_view, bool) { return FirstBytes::kTake; })),
                Options(true));
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  for (const KeyCert* leaf : {static_cast<const KeyCert*>(nullptr), static_cast<const KeyCert*>(&pki.stranger)}) {
    H2TlsClient c(ts.addr, pki, leaf);
    // TLS 1.3 tells the client at its first read, not at its handshake.
    if (c.connected) EXPECT_EQ(c.Read(), "");
  }
  base::MutexLock l(taker.mu);
  EXPECT_TRUE(taker.asked.empty());
  EXPECT_FALSE(taker.taken);
}

}  // namespace
}  // namespace unicorv::base::http
