/*
 * Tests TLS key pairs that come from a callback instead of fixed files, for the server's
 * certificate and for the client's own. A switchable provider holds the current answer, and the
 * tests swap it between connections to see which handshakes notice. The echo handler reports the
 * client's certificate names and address, which tells who connected and whether a pooled
 * connection was reused. Raw TLS connections show which certificate the server presented without
 * depending on the client's pool or its verification.
 */
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>

#include "base/file.h"
#include "base/http/http.h"
#include "base/http/test_util.h"
#include "base/mutex.h"

namespace unicorv::base::http {
namespace {

using testing::KeyCert;
using testing::TestPki;
using testing::TestServer;

// 11 means HTTP/1.1. The "/" is only a filler: the client overwrites the target with the one in
// the URL, so "/close" has to be asked for there.
Request Get() { return Request{bh::verb::get, "/", 11}; }

// Answers "<client common names>|<peer address>"; "/close" also closes the
// connection after answering.
void WhoAmI(ServerRequest& r, ResponseWriter& w) {
  std::string body;
  // Without a client certificate nothing is added, and the answer starts with "|".
  for (const auto& cn : r.conn.peer_cert_common_names) body += (body.empty() ? "" : " ") + cn;
  Response res{bh::status::ok, 11};
  res.body() = body + "|" + r.conn.remote_addr;
  // The close field makes the client drop the connection instead of pooling it, so its next call
  // has to handshake again.
  if (r.msg.target() == "/close") res.set(bh::field::connection, "close");
  (void)w.Send(std::move(res));
}

// Splits at the first "|": "client-a|ADDR" gives "client-a" here and "ADDR" from Peer. Equal Peer
// values stand for the same connection.
std::string Names(const Response& res) { return res.body().substr(0, res.body().find('|')); }
std::string Peer(const Response& res) { return res.body().substr(res.body().find('|') + 1); }

CertKeyPem Pem(const KeyCert& kc) {
  return CertKeyPem{.cert_pem = *base::ReadFile(kc.cert_file), .key_pem = *base::ReadFile(kc.key_file)};
}

// A provider whose answer the test sets, counting its calls.
struct SwitchedProvider {
  // Handshakes read the answer on other threads while the test replaces it.
  base::Mutex mu;
  // Starts as an error, so a server can be started before any pair exists.
  base::Result<CertKeyPem> answer GUARDED_BY(mu) = base::Unavailable("not set");
  std::atomic<int> calls{0};

  void Set(base::Result<CertKeyPem> a) {
    base::MutexLock l(mu);
    answer = std::move(a);
  }
  // The callback keeps a pointer to this object, which must outlive the server or client that
  // holds it; the tests declare the provider before that user.
  CertProvider Get() {
    return [this]() -> base::Result<CertKeyPem> {
      ++calls;
      base::MutexLock l(mu);
      return answer;
    };
  }
};

// A raw TLS connection (no verification) that stays open: the common name
// of the certificate the server presented, and one request over it.
class OpenTls {
 public:
  explicit OpenTls(const std::string& addr, const std::string& sni = "")
      : ctx_(SSL_CTX_new(TLS_client_method())), ssl_(SSL_new(ctx_)), conn_(addr) {
    // The session only borrows the descriptor, which stays with conn_. As a member, conn_ is
    // destroyed after the destructor body has freed the session.
    SSL_set_fd(ssl_, conn_.fd());
    // Without a server name the server falls back to the provider's pair rather than a named one.
    if (!sni.empty()) SSL_set_tlsext_host_name(ssl_, sni.c_str());
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~OpenTls() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool connected() const { return connected_; }
  std::string PeerName() const {
    // A borrowed pointer, not to be freed. With no certificate or no common name the result is "".
    X509* cert = SSL_get0_peer_certificate(ssl_);
    char cn[256] = "";
    if (cert) X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof(cn));
    return cn;
  }
  // The status line of the answer to one GET over this connection.
  std::string StatusLine() {
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    if (SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) return "write failed";
    char buf[512];
    // A single read suffices as long as the status line arrives whole in the first record.
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n <= 0) return "read failed";
    std::string got(buf, static_cast<size_t>(n));
    return got.substr(0, got.find("\r\n"));
  }

 private:
  // Declaration order matters: ssl_ is created from ctx_, so ctx_ must be initialised first.
  SSL_CTX* ctx_;
  SSL* ssl_;
  testing::RawConn conn_;
  bool connected_ = false;
};

class CertProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    second = testing::MakeCert(pki.dir, "second", "second-server", &pki.ca, "IP:127.0.0.1", false);
    named = testing::MakeCert(pki.dir, "named", "named-server", &pki.ca, "DNS:named.test", false);
  }
  void TearDown() override {
    for (KeyCert* kc : {&second, &named}) {
      EVP_PKEY_free(kc->key);
      X509_free(kc->cert);
    }
  }
  TestPki pki;
  KeyCert second, named;
};

TEST_F(CertProviderTest, ServerPresentsTheProvidersPairOfEachHandshake) {
  SwitchedProvider provider;
  provider.Set(Pem(pki.server));
  ServerOptions o;
  o.tls = TlsFiles{.cert_provider = provider.Get()};
  o.sni_certs = {NamedCert{.cert_file = named.cert_file, .key_file = named.key_file}};
  TestServer ts(WhoAmI, o);
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();

  ClientOptions co;
  co.tls = pki.ClientFiles(nullptr);
  // Its first call leaves a connection in the pool, opened under the old pair, for the reuse check
  // after the switch.
  Client kept(co);
  auto before = kept.Do(ts.Url("/", true), Get());
  ASSERT_TRUE(before.ok()) << before.status().ToString();
  OpenTls open(ts.addr);
  ASSERT_TRUE(open.connected());
  EXPECT_EQ(open.PeerName(), "test-server");

  provider.Set(Pem(second));
  OpenTls fresh(ts.addr);
  ASSERT_TRUE(fresh.connected());
  EXPECT_EQ(fresh.PeerName(), "second-server");
  // A name with a certificate of its own still gets that one.
  OpenTls by_name(ts.addr, "named.test");
  ASSERT_TRUE(by_name.connected());
  EXPECT_EQ(by_name.PeerName(), "named-server");

  // Connections opened before the switch keep their pair and are served.
  EXPECT_EQ(open.PeerName(), "test-server");
  // PeerName reads what the session stored at its handshake; this request shows that the server
  // still answers on the old connection.
  EXPECT_EQ(open.StatusLine(), "HTTP/1.1 200 OK");
  auto after = kept.Do(ts.Url("/", true), Get());
  ASSERT_TRUE(after.ok()) << after.status().ToString();
  EXPECT_EQ(Peer(*after), Peer(*before));
  // A verifying client that dials anew gets the new pair from the same CA.
  auto other = Client(co).Do(ts.Url("/", true), Get());
  EXPECT_TRUE(other.ok()) << other.status().ToString();
}

TEST_F(CertProviderTest, ProviderThatCannotGiveAPairFailsOnlyThatHandshake) {
  SwitchedProvider provider;
  ServerOptions o;
  o.tls = TlsFiles{.cert_provider = provider.Get()};
  TestServer ts(WhoAmI, o);
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  CertKeyPem mismatched = Pem(pki.server);
  mismatched.key_pem = Pem(second).key_pem;
  struct Case {
    const char* name;
    base::Result<CertKeyPem> answer;
  } cases[] = {
      {"error", base::Unavailable("no certificate available")},
      {"empty pair", CertKeyPem{}},
      {"certificate without key", CertKeyPem{.cert_pem = Pem(pki.server).cert_pem}},
      {"not PEM", CertKeyPem{.cert_pem = "garbage", .key_pem = "garbage"}},
      {"key of another certificate", mismatched},
  };
  ClientOptions co;
  co.tls = pki.ClientFiles(nullptr);
  for (auto& c : cases) {
    provider.Set(c.answer);
    // Taken after the switch, so a higher count shows that the handshake reached the provider and
    // did not fail earlier.
    int calls = provider.calls;
    EXPECT_FALSE(OpenTls(ts.addr).connected()) << c.name;
    EXPECT_GT(provider.calls, calls) << c.name;
    // A new client per case has an empty pool and must handshake.
    EXPECT_FALSE(Client(co).Do(ts.Url("/", true), Get()).ok()) << c.name;
    // The server lives on: a good pair serves the next handshake.
    provider.Set(Pem(pki.server));
    OpenTls good(ts.addr);
    EXPECT_TRUE(good.connected()) << c.name;
    EXPECT_EQ(good.PeerName(), "test-server") << c.name;
  }
}

TEST_F(CertProviderTest, ClientPresentsTheProvidersPairOfEachHandshake) {
  ServerOptions o;
  o.tls = pki.ServerFiles(false);
  o.tls->request_client_cert = true;
  TestServer ts(WhoAmI, o);
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  auto other = testing::MakeCert(pki.dir, "client-b", "client-b", &pki.ca, "", false);
  SwitchedProvider provider;
  // For a client an empty pair means "no certificate" and the handshake goes on, whereas a
  // server's handshake fails on it.
  provider.Set(CertKeyPem{});
  ClientOptions co;
  co.tls = pki.ClientFiles(nullptr);
  co.tls->cert_provider = provider.Get();
  // One client for the steps up to the broken provider, since they depend on what the previous
  // call left in its pool.
  Client client(co);

  // None yet: the request goes without a client certificate.
  auto none = client.Do(ts.Url("/close", true), Get());
  ASSERT_TRUE(none.ok()) << none.status().ToString();
  EXPECT_EQ(Names(*none), "");

  provider.Set(Pem(pki.client));
  // "/" keeps this connection open, so the call after the next switch finds it in the pool.
  auto first = client.Do(ts.Url("/", true), Get());
  ASSERT_TRUE(first.ok()) << first.status().ToString();
  EXPECT_EQ(Names(*first), "client-a");

  provider.Set(Pem(other));
  // The pooled connection keeps the certificate it was opened with ...
  auto reused = client.Do(ts.Url("/close", true), Get());
  ASSERT_TRUE(reused.ok()) << reused.status().ToString();
  EXPECT_EQ(Names(*reused), "client-a");
  EXPECT_EQ(Peer(*reused), Peer(*first));
  // ... and the next one presents the new pair.
  auto next = client.Do(ts.Url("/", true), Get());
  ASSERT_TRUE(next.ok()) << next.status().ToString();
  EXPECT_EQ(Names(*next), "client-b");

  provider.Set(base::Unavailable("broken"));
  // The first client still has a pooled connection that would answer without asking the provider;
  // a new one has to handshake and meets the error.
  EXPECT_FALSE(Client(co).Do(ts.Url("/", true), Get()).ok());
  // This pair was made in the test, so the fixture's TearDown does not free it.
  EVP_PKEY_free(other.key);
  X509_free(other.cert);
}

}  // namespace
}  // namespace unicorv::base::http
