#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include <set>
#include <vector>

#include "base/file.h"
#include "base/http/http.h"
#include "base/http/peer_certs.h"
#include "base/http/pool.h"
#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/stop.h"

namespace unicorv::base::http {
namespace {

using testing::TestPki;
using testing::TestServer;

Request Get() { return Request{bh::verb::get, "/", 11}; }

// Answers "tls=<0|1> <common names...>|<peer address>".
void WhoAmI(ServerRequest& r, ResponseWriter& w) {
  std::string body = "tls=" + std::to_string(r.conn.tls);
  for (const auto& cn : r.conn.peer_cert_common_names) body += " " + cn;
  Response res{bh::status::ok, 11};
  res.body() = body + "|" + r.conn.remote_addr;
  (void)w.Send(std::move(res));
}

std::string Identity(const Response& res) { return res.body().substr(0, res.body().find('|')); }

class TlsTest : public ::testing::Test {
 protected:
  TestPki pki;
};

TEST_F(TlsTest, ClientCertificateCommonNameReachesTheHandler) {
  ServerOptions o;
  o.tls = pki.ServerFiles(/*client_auth=*/true);
  TestServer ts(WhoAmI, o);
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  ClientOptions co;
  co.tls = pki.ClientFiles(&pki.client);
  Client client(co);
  std::set<std::string> peers;
  for (int i = 0; i < 2; ++i) {
    auto res = client.Do(ts.Url("/", true), Get());
    ASSERT_TRUE(res.ok()) << res.status().ToString();
    EXPECT_EQ(Identity(*res), "tls=1 client-a");
    peers.insert(res->body().substr(res->body().find('|') + 1));
  }
  EXPECT_EQ(peers.size(), 1u);  // kept alive over TLS too
}

// "https+unix" URLs speak TLS over the unix socket their host names; the
// server is verified as localhost.
TEST_F(TlsTest, TlsOverAUnixSocket) {
  const std::string path = (pki.dir / "tls.sock").string();
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(sa.sun_path));
  std::memcpy(sa.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  ServerOptions o;
  o.tls = pki.ServerFiles(/*client_auth=*/true);
  auto server = Server::New(WhoAmI, o);
  ASSERT_TRUE(server.ok()) << server.status().ToString();
  std::thread serving([&] { (void)(*server)->Serve(lfd); });
  std::string escaped;
  for (char c : path) escaped += c == '/' ? std::string("%2F") : std::string(1, c);
  ClientOptions co;
  co.tls = pki.ClientFiles(&pki.client);
  auto res = Client(co).Do("https+unix://" + escaped + "/", Get());
  EXPECT_TRUE(res.ok()) << res.status().ToString();
  if (res.ok()) EXPECT_EQ(Identity(*res), "tls=1 client-a");
  // A client that trusts another CA refuses the server.
  co.tls->trusted_ca_file = pki.other_ca.cert_file;
  auto refused = Client(co).Do("https+unix://" + escaped + "/", Get());
  EXPECT_FALSE(refused.ok());
  (void)(*server)->Stop();
  serving.join();
  ::close(lfd);
}

TEST_F(TlsTest, ClientCertificatesAreCheckedWhenRequired) {
  ServerOptions o;
  o.tls = pki.ServerFiles(/*client_auth=*/true);
  TestServer ts(WhoAmI, o);
  ASSERT_TRUE(ts.error.ok());
  struct Case {
    const char* name;
    const testing::KeyCert* leaf;
  } cases[] = {{"no certificate", nullptr}, {"certificate of another CA", &pki.stranger}};
  for (const auto& c : cases) {
    ClientOptions co;
    co.tls = pki.ClientFiles(c.leaf);
    Client client(co);
    auto res = client.Do(ts.Url("/", true), Get());
    EXPECT_FALSE(res.ok()) << c.name;
  }
}

// Answers "<chain length> <verified> <leaf CN parsed from the DER> <common names...>".
void PeerCerts(ServerRequest& r, ResponseWriter& w) {
  std::string leaf_cn = "-";
  if (!r.conn.peer_cert_chain.empty()) {
    const auto* p = reinterpret_cast<const unsigned char*>(r.conn.peer_cert_chain[0].data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(r.conn.peer_cert_chain[0].size()));
    char cn[256] = "?";
    if (cert) X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof(cn));
    leaf_cn = cn;
    X509_free(cert);
  }
  std::string body = std::to_string(r.conn.peer_cert_chain.size()) + " " +
                     (r.conn.peer_cert_verified ? "verified" : "unverified") + " " + leaf_cn;
  for (const auto& cn : r.conn.peer_cert_common_names) body += " " + cn;
  Response res{bh::status::ok, 11};
  res.body() = body;
  (void)w.Send(std::move(res));
}

TEST_F(TlsTest, RequestedClientCertificatesAreReportedNotRequired) {
  // A leaf under an intermediate, sent with it.
  auto inter = testing::MakeCert(pki.dir, "inter", "inter-ca", &pki.ca, "", true);
  auto deep = testing::MakeCert(pki.dir, "deep", "deep-client", &inter, "", false);
  std::string bundle = (pki.dir / "deep-bundle.crt").string();
  ASSERT_TRUE(base::WriteFileAtomic(bundle, *base::ReadFile(deep.cert_file) + *base::ReadFile(inter.cert_file), 0644).ok());
  deep.cert_file = bundle;

  ServerOptions o;
  o.tls = pki.ServerFiles(/*client_auth=*/false);
  o.tls->request_client_cert = true;
  TestServer ts(PeerCerts, o);
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  struct Case {
    const char* name;
    const testing::KeyCert* leaf;
    std::string want;
  } cases[] = {
      {"no certificate", nullptr, "0 unverified -"},
      {"certificate of the client CA", &pki.client, "2 verified client-a client-a"},
      {"certificate of another CA", &pki.stranger, "1 unverified stranger"},
      {"leaf with its intermediate", &deep, "2 verified deep-client deep-client"},
  };
  // A client whose file holds its leaf alone completes the chain from its CA
  // file, so that CA arrives too; one whose file holds a chain sends that.
  for (const auto& c : cases) {
    ClientOptions co;
    co.tls = pki.ClientFiles(c.leaf);
    Client client(co);
    auto res = client.Do(ts.Url("/", true), Get());
    ASSERT_TRUE(res.ok()) << c.name << ": " << res.status().ToString();
    EXPECT_EQ(res->body(), c.want) << c.name;
  }
  for (auto* kc : {&inter, &deep}) {
    EVP_PKEY_free(kc->key);
    X509_free(kc->cert);
  }
}

TEST_F(TlsTest, RequiredClientCertificateArrivesVerifiedWithItsChain) {
  ServerOptions o;
  o.tls = pki.ServerFiles(/*client_auth=*/true);
  TestServer ts(PeerCerts, o);
  ASSERT_TRUE(ts.error.ok());
  ClientOptions co;
  co.tls = pki.ClientFiles(&pki.client);
  Client client(co);
  auto res = client.Do(ts.Url("/", true), Get());
  ASSERT_TRUE(res.ok()) << res.status().ToString();
  EXPECT_EQ(res->body(), "2 verified client-a client-a");
}

// A TLS client at one protocol version with `kc`'s pair (its leaf alone);
// its connection stays open while it lives.
class PinnedClient {
 public:
  PinnedClient(const std::string& addr, int version, const testing::KeyCert& kc)
      : ctx_(SSL_CTX_new(TLS_client_method())), conn_(addr) {
    SSL_CTX_set_min_proto_version(ctx_, version);
    SSL_CTX_set_max_proto_version(ctx_, version);
    SSL_CTX_use_certificate(ctx_, kc.cert);
    SSL_CTX_use_PrivateKey(ctx_, kc.key);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, conn_.fd());
  }
  ~PinnedClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  // Sends a GET of `path` and reads nothing; false when it fails.
  bool Ask(const std::string& path) {
    if (!connected_ && SSL_connect(ssl_) != 1) return false;
    connected_ = true;
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    return SSL_write(ssl_, req.data(), static_cast<int>(req.size())) > 0;
  }
  // The body of a GET of "/"; "" when it fails.
  std::string Get() {
    if (!connected_ && SSL_connect(ssl_) != 1) return "";
    connected_ = true;
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    if (SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) return "";
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end = in.find("\r\n\r\n");
      size_t len = in.find("Content-Length: ");
      if (end != std::string::npos && len != std::string::npos) {
        size_t want = std::stoul(in.substr(len + 16));
        if (in.size() >= end + 4 + want) return in.substr(end + 4, want);
      }
      int n = SSL_read(ssl_, buf, sizeof(buf));
      if (n <= 0) return "";
      in.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  SSL_CTX* ctx_;
  testing::RawConn conn_;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

// Connections showing one client certificate keep one decoded copy of it,
// the TLS session's own included, at either version; another certificate
// keeps its own.
TEST_F(TlsTest, ConnectionsOfOneClientCertificateShareOneDecodedCopy) {
  auto other = testing::MakeCert(pki.dir, "client-b", "client-b", &pki.ca, "", false);
  base::Mutex mu;
  std::vector<std::shared_ptr<const std::vector<base::tls::Cert>>> kept;  // no address is used again
  ServerOptions o;
  o.tls = pki.ServerFiles(/*client_auth=*/true);
  TestServer ts(
      [&](ServerRequest& r, ResponseWriter& w) {
        auto certs = HandshakeCerts(r.conn);
        std::string body = "none";
        if (certs && !certs->empty()) {
          char cn[256] = "?";
          X509_NAME_get_text_by_NID(X509_get_subject_name(certs->front().get()), NID_commonName, cn, sizeof(cn));
          body = std::string(cn) + " " + std::to_string(reinterpret_cast<uintptr_t>(certs->front().get())) + " " +
                 std::to_string(r.conn.peer_cert_chain.size());
          base::MutexLock l(mu);
          kept.push_back(certs);
        }
        (void)w.Send(testing::Text(200, body));
      },
      o);
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  std::vector<std::unique_ptr<PinnedClient>> clients;
  std::vector<std::string> seen;
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    for (const testing::KeyCert* kc : {&pki.client, &pki.client, &other}) {
      clients.push_back(std::make_unique<PinnedClient>(ts.addr, version, *kc));
      seen.push_back(clients.back()->Get());
      ASSERT_NE(seen.back(), "") << version;
      EXPECT_EQ(clients.back()->Get(), seen.back()) << "a second request on the connection";
    }
  }
  EXPECT_EQ(seen[0].substr(0, 9), "client-a ");
  EXPECT_EQ(seen[2].substr(0, 9), "client-b ");
  EXPECT_EQ(seen[0].substr(seen[0].rfind(' ')), " 1");
  EXPECT_NE(seen[0], seen[2]);
  for (size_t i : {1, 3, 4}) EXPECT_EQ(seen[i], seen[0]) << i;
  EXPECT_EQ(seen[5], seen[2]);
  EVP_PKEY_free(other.key);
  X509_free(other.cert);
}

TEST_F(TlsTest, WithoutClientAuthNoCertificateIsAsked) {
  ServerOptions o;
  o.tls = pki.ServerFiles(/*client_auth=*/false);
  TestServer ts(WhoAmI, o);
  ASSERT_TRUE(ts.error.ok());
  ClientOptions co;
  co.tls = pki.ClientFiles(&pki.client);
  Client client(co);
  auto res = client.Do(ts.Url("/", true), Get());
  ASSERT_TRUE(res.ok()) << res.status().ToString();
  EXPECT_EQ(Identity(*res), "tls=1");
}

TEST_F(TlsTest, ServerCertificateVerification) {
  ServerOptions o;
  o.tls = pki.ServerFiles(false);
  TestServer ts(WhoAmI, o);
  ASSERT_TRUE(ts.error.ok());
  struct Case {
    const char* name;
    std::string ca;
    std::string server_name;
    bool skip_verify;
    bool ok;
  } cases[] = {
      {"trusted CA, IP in certificate", pki.ca.cert_file, "", false, true},
      {"trusted CA, name in certificate", pki.ca.cert_file, "localhost", false, true},
      {"name not in certificate", pki.ca.cert_file, "other.test", false, false},
      {"untrusted CA", pki.other_ca.cert_file, "", false, false},
      {"verification skipped", pki.other_ca.cert_file, "other.test", true, true},
  };
  for (const auto& c : cases) {
    ClientOptions co;
    co.tls = TlsFiles{.trusted_ca_file = c.ca, .insecure_skip_verify = c.skip_verify, .server_name = c.server_name};
    Client client(co);
    auto res = client.Do(ts.Url("/", true), Get());
    EXPECT_EQ(res.ok(), c.ok) << c.name << ": " << res.status().ToString();
    if (!c.ok) {
      EXPECT_NE(res.status().message().find("https://" + ts.addr), std::string::npos) << res.status().message();
    }
  }
  // A plain client speaking to the TLS port gets an error, not a hang.
  Client plain;
  EXPECT_FALSE(plain.Do(ts.Url("/"), Get()).ok());
}

TEST_F(TlsTest, StreamsOverTls) {
  ServerOptions o;
  o.tls = pki.ServerFiles(false);
  TestServer ts(
      [](ServerRequest&, ResponseWriter& w) {
        ASSERT_TRUE(w.StartStream(200, {}).ok());
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.WriteChunk("chunk" + std::to_string(i)).ok());
      },
      o);
  ASSERT_TRUE(ts.error.ok());
  ClientOptions co;
  co.tls = pki.ClientFiles(nullptr);
  Client client(co);
  auto s = client.Open(ts.Url("/", true), Get());
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  std::string all;
  for (;;) {
    auto part = (*s)->Next();
    ASSERT_TRUE(part.ok()) << part.status().ToString();
    if (part->empty()) break;
    all += *part;
  }
  EXPECT_EQ(all, "chunk0chunk1chunk2");
}

// The common name of the certificate a server presents for `name` ("" for
// no SNI), and the protocol ALPN chose when the client offers `alpn`.
std::pair<std::string, std::string> Presented(const std::string& addr, const std::string& name,
                                              const std::string& alpn = "") {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  testing::RawConn c(addr);
  SSL_set_fd(ssl, c.fd());
  if (!name.empty()) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!alpn.empty()) SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()), alpn.size());
  std::pair<std::string, std::string> out;
  if (SSL_connect(ssl) == 1) {
    X509* cert = SSL_get1_peer_certificate(ssl);
    char cn[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof(cn));
    out.first = cn;
    X509_free(cert);
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl, &p, &n);
    if (p) out.second.assign(reinterpret_cast<const char*>(p), n);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

TEST_F(TlsTest, ServerNameChoosesTheCertificate) {
  auto abc = testing::MakeCert(pki.dir, "abc", "a.b.c", &pki.ca, "DNS:a.b.c", false);
  auto wild = testing::MakeCert(pki.dir, "wild", "*.y.z", &pki.ca, "", false);
  auto spaced = testing::MakeCert(pki.dir, "spaced", "not a name", &pki.ca, "DNS:spaced.test", false);
  auto first = testing::MakeCert(pki.dir, "first", "first", &pki.ca, "DNS:dup.test", false);
  auto second = testing::MakeCert(pki.dir, "second", "second", &pki.ca, "DNS:dup.test,DNS:claimed.test", false);
  auto named = testing::MakeCert(pki.dir, "named", "named", &pki.ca, "", false);
  // One label of 64 characters: a subdomain name still, whose labels have no
  // bound of their own.
  const std::string long_label(64, 'l');
  auto lengthy = testing::MakeCert(pki.dir, "lengthy", long_label, &pki.ca, "", false);
  ServerOptions o;
  o.tls = pki.ServerFiles(false);
  auto sni = [](const testing::KeyCert& kc, std::vector<std::string> names = {}) {
    return NamedCert{.cert_file = kc.cert_file, .key_file = kc.key_file, .names = std::move(names)};
  };
  o.sni_certs = {sni(abc), sni(wild), sni(spaced), sni(first), sni(second), sni(named, {"claimed.test", "*.n"}),
                 sni(lengthy)};
  TestServer ts(WhoAmI, o);
  ASSERT_TRUE(ts.error.ok()) << ts.error.ToString();
  struct Case {
    std::string name, want;
  } cases[] = {
      {"a.b.c", "a.b.c"},
      {"A.B.C.", "a.b.c"},             // case and trailing dot do not matter
      {"x.y", "test-server"},          // no hit: the default
      {"", "test-server"},             // no name sent
      {"q.y.z", "*.y.z"},              // wildcard
      {"p.q.y.z", "test-server"},      // "*.q.y.z" and "*.*.y.z" are not "*.y.z"
      {"not a name", "test-server"},   // a common name that is no host name is not served
      {"spaced.test", "not a name"},   // but its DNS names are
      {"dup.test", "first"},           // the earlier of two unnamed entries
      {"claimed.test", "named"},       // an explicit name beats a certificate's own
      {"x.n", "named"},
      {"deep.x.n", "test-server"},     // its "*.x.n", "*.*.n" are not "*.n"
      {long_label, long_label},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Presented(ts.addr, c.name).first, c.want) << c.name;
  }
  for (auto* kc : {&abc, &wild, &spaced, &first, &second, &named, &lengthy}) {
    EVP_PKEY_free(kc->key);
    X509_free(kc->cert);
  }
}

// A server name certificate that is missing or cannot be read fails the
// whole set-up, saying which.
TEST_F(TlsTest, UnusableServerNameCertificatesAreRefused) {
  struct Case {
    std::string name;
    NamedCert cert;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"no certificate at all", NamedCert{.names = {"a.test"}}, "empty SNI certificate, skipping"},
      {"not a certificate", NamedCert{.cert_pem = "not PEM", .key_pem = "not PEM"}, "parse error for SNI certificate: "},
      {"missing file",
       NamedCert{.cert_file = (pki.dir / "absent.crt").string(), .key_file = (pki.dir / "absent.key").string()},
       "parse error for SNI certificate: "},
  };
  for (const Case& c : cases) {
    ServerOptions o;
    o.tls = pki.ServerFiles(false);
    o.sni_certs = {c.cert};
    TestServer ts(WhoAmI, o);
    ASSERT_FALSE(ts.error.ok()) << c.name;
    EXPECT_TRUE(ts.error.message().starts_with(c.want_prefix)) << c.name << ": " << ts.error.message();
  }
}

TEST_F(TlsTest, AlpnOffersH2OnlyWhenServed) {
  const std::string both("\x02h2\x08http/1.1", 12), h2_only("\x02h2", 3), h1_only("\x08http/1.1", 9);
  for (bool http2 : {false, true}) {
    ServerOptions o;
    o.tls = pki.ServerFiles(false);
    o.http2 = http2;
    TestServer ts(WhoAmI, o);
    ASSERT_TRUE(ts.error.ok());
    EXPECT_EQ(Presented(ts.addr, "", both).second, http2 ? "h2" : "http/1.1");
    EXPECT_EQ(Presented(ts.addr, "", h1_only).second, "http/1.1");
    // Nothing in common: the handshake goes on without a protocol.
    auto only_h2 = Presented(ts.addr, "", h2_only);
    EXPECT_EQ(only_h2.first, "test-server");
    EXPECT_EQ(only_h2.second, http2 ? "h2" : "");
  }
}

TEST_F(TlsTest, OldProtocolVersionsAreRefused) {
  ServerOptions o;
  o.tls = pki.ServerFiles(false);
  o.min_tls_version = TLS1_1_VERSION;  // raised to 1.2
  TestServer ts(WhoAmI, o);
  ASSERT_TRUE(ts.error.ok());
  for (int version : {TLS1_1_VERSION, TLS1_2_VERSION}) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    SSL* ssl = SSL_new(ctx);
    testing::RawConn c(ts.addr);
    SSL_set_fd(ssl, c.fd());
    EXPECT_EQ(SSL_connect(ssl) == 1, version == TLS1_2_VERSION) << version;
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
}

// Whether the server closed `fd` (end of stream or reset) within `ms`.
bool ClosedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// A streamed answer over TLS to a reader that stopped fails once its
// handler's write has waited out the write time-out (a whole answer goes
// from the connection's loop, whose wait the same time-out bounds); a
// reader that reads gets its whole answer.
TEST_F(TlsTest, WriteTimeoutCutsAStalledTlsReader) {
  ServerOptions o;
  o.tls = pki.ServerFiles(false);
  o.write_timeout = std::chrono::seconds(1);
  const std::string big(32 << 20, 'b');
  Notification failed;
  TestServer ts(
      [&](ServerRequest& r, ResponseWriter& w) {
        if (r.path == "/big") {
          if (!w.StartStream(200, {}).ok() || !w.WriteChunk(big).ok()) failed.Notify();
          return;
        }
        Response res{bh::status::ok, 11};
        res.body() = "small";
        (void)w.Send(std::move(res));
      },
      o);
  ASSERT_TRUE(ts.error.ok());
  PinnedClient reads(ts.addr, TLS1_3_VERSION, pki.client);
  EXPECT_EQ(reads.Get(), "small");
  PinnedClient stalled(ts.addr, TLS1_3_VERSION, pki.client);
  ASSERT_TRUE(stalled.Ask("/big"));
  EXPECT_TRUE(failed.WaitFor(std::chrono::seconds(60))) << "the answer to a reader that stopped was never cut";
  EXPECT_EQ(reads.Get(), "small");
}

// A silent connection that never starts its handshake is let go after the
// handshake's deadline, not after the idle time-out.
TEST_F(TlsTest, AHandshakeThatDoesNotFinishIsEndedAtItsDeadline) {
  ServerOptions o;
  o.tls = pki.ServerFiles(true);
  o.idle_timeout = std::chrono::hours(1);
  o.handshake_timeout = std::chrono::milliseconds(200);
  TestServer ts(WhoAmI, o);
  ASSERT_TRUE(ts.error.ok());
  testing::RawConn silent(ts.addr);
  EXPECT_TRUE(ClosedWithin(silent.fd(), 30000));
}

// Connections in their handshake hold at most their share; more stall than
// that and a client that handshakes is still served.
TEST_F(TlsTest, StalledHandshakesCannotShutOutAClientThatHandshakes) {
  ServerOptions o;
  o.tls = pki.ServerFiles(true);
  o.handshake_timeout = std::chrono::hours(1);
  o.max_handshakes = 2;
  TestServer ts(WhoAmI, o);
  ASSERT_TRUE(ts.error.ok());
  std::vector<std::unique_ptr<testing::RawConn>> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(std::make_unique<testing::RawConn>(ts.addr));
  // The longest waiters make room: once three are gone every silent one has
  // its place, and the client, dialling after, is the newest (the loops
  // accepting in parallel could otherwise place it before one of them).
  auto wait_for_cuts = [&](size_t cuts) {
    for (;;) {
      if (silent.size() + cuts <= 5) return true;
      std::vector<pollfd> fds;
      for (auto& c : silent) fds.push_back({c->fd(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 30000) <= 0) return false;
      std::erase_if(silent, [](const auto& c) { return ClosedWithin(c->fd(), 0); });
    }
  };
  ASSERT_TRUE(wait_for_cuts(3));
  ClientOptions co;
  co.tls = pki.ClientFiles(&pki.client);
  co.dial_timeout = std::chrono::seconds(30);
  auto res = Client(co).Do(ts.Url("/", true), Get());
  ASSERT_TRUE(res.ok()) << res.status().ToString();
  EXPECT_EQ(Identity(*res), "tls=1 client-a");
  EXPECT_TRUE(wait_for_cuts(4)) << "the client's handshake took no place";
}

// One client certificate holds at most its share of connections; another
// certificate is not held up, and a closed connection gives its place back.
TEST_F(TlsTest, OneClientCertificateHoldsAtMostItsShare) {
  testing::KeyCert other = testing::MakeCert(pki.dir, "client-b", "client-b", &pki.ca, "", false);
  ServerOptions o;
  o.tls = pki.ServerFiles(true);
  o.max_conns_per_client_cert = 2;
  TestServer ts(WhoAmI, o);
  ASSERT_TRUE(ts.error.ok());
  auto dial = [&](const testing::KeyCert& leaf) {
    ClientOptions co;
    co.tls = pki.ClientFiles(&leaf);
    return Client(co).DialRaw(ts.Url("/", true));
  };
  // Served: an answer comes; refused: the server closes after the handshake.
  auto answered = [](HijackedConn& c) {
    if (!c.Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n").ok()) return false;
    char buf[256];
    auto n = c.Read(buf, sizeof(buf));
    return n.ok() && *n > 0 && std::string_view(buf, *n).starts_with("HTTP/1.1 200");
  };
  std::vector<std::unique_ptr<HijackedConn>> held;
  for (int i = 0; i < 2; ++i) {
    auto c = dial(pki.client);
    ASSERT_TRUE(c.ok()) << c.status().ToString();
    ASSERT_TRUE(answered(**c));
    held.push_back(std::move(*c));
  }
  auto third = dial(pki.client);
  EXPECT_TRUE(!third.ok() || !answered(**third));
  auto b = dial(other);
  ASSERT_TRUE(b.ok()) << b.status().ToString();
  EXPECT_TRUE(answered(**b));
  held.pop_back();
  // The place comes back once the server has seen the close.
  bool served = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!served && std::chrono::steady_clock::now() < until) {
    auto c = dial(pki.client);
    served = c.ok() && answered(**c);
  }
  EXPECT_TRUE(served);
  EVP_PKEY_free(other.key);
  X509_free(other.cert);
}

// Shared out by name instead: certificates of one name hold one share,
// and once the names not reserved filled their part of the whole a
// reserved name still finds its own.
TEST_F(TlsTest, ClientCertificatesOfOneNameShareItsShareAndReservedNamesKeepTheirPart) {
  // 8 in all, 2 a name, 2 kept for "admin"; of the 6 the others share, the
  // last 3 are for a name holding one.
  struct Holder {
    const char* who;
    testing::KeyCert leaf;
    int dials;
    int want;  // answered
  };
  auto make = [&](const char* file, const char* cn) { return testing::MakeCert(pki.dir, file, cn, &pki.ca, "", false); };
  std::vector<Holder> holders = {
      {"client-a", pki.client, 2, 2},
      {"client-a, another certificate: the name's share is held", make("client-a2", "client-a"), 1, 0},
      {"client-b, past the part for names holding one", make("client-b", "client-b"), 2, 1},
      {"client-c", make("client-c", "client-c"), 1, 1},
      {"client-d", make("client-d", "client-d"), 1, 1},
      {"client-e", make("client-e", "client-e"), 1, 1},
      {"client-f: the others' part is full", make("client-f", "client-f"), 1, 0},
      {"admin: the reserve, held to the whole", make("admin", "admin"), 3, 2},
  };
  ServerOptions o;
  o.tls = pki.ServerFiles(true);
  o.max_conns_per_client_cert = 2;
  HandlerPool pool;
  pool.client_cert_conns = 8;
  pool.reserved = [](const ConnInfo& c, const bh::fields&) {
    return c.peer_cert_verified && !c.peer_cert_common_names.empty() && c.peer_cert_common_names.front() == "admin";
  };
  TestServer ts(WithHandlerPool(WhoAmI, pool), o);
  ASSERT_TRUE(ts.error.ok());
  // Served: an answer comes; refused: the server closes after the handshake.
  auto answered = [&](const testing::KeyCert& leaf) -> std::unique_ptr<HijackedConn> {
    ClientOptions co;
    co.tls = pki.ClientFiles(&leaf);
    auto c = Client(co).DialRaw(ts.Url("/", true));
    if (!c.ok() || !(*c)->Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n").ok()) return nullptr;
    char buf[256];
    auto n = (*c)->Read(buf, sizeof(buf));
    if (!n.ok() || *n == 0 || !std::string_view(buf, *n).starts_with("HTTP/1.1 200")) return nullptr;
    return std::move(*c);
  };
  std::vector<std::unique_ptr<HijackedConn>> held;
  for (const auto& h : holders) {
    int got = 0;
    for (int i = 0; i < h.dials; ++i) {
      if (auto c = answered(h.leaf)) {
        ++got;
        held.push_back(std::move(c));
      }
    }
    EXPECT_EQ(got, h.want) << h.who;
  }
  for (size_t i = 1; i < holders.size(); ++i) {
    EVP_PKEY_free(holders[i].leaf.key);
    X509_free(holders[i].leaf.cert);
  }
}

TEST_F(TlsTest, UnloadableClientFilesFailEveryHttpsCall) {
  ClientOptions co;
  co.tls = TlsFiles{.cert_file = (pki.dir / "missing.crt").string(), .key_file = pki.client.key_file};
  Client client(co);
  for (int i = 0; i < 2; ++i) {
    auto res = client.Do("https://127.0.0.1:1/", Get());
    EXPECT_EQ(res.status().code(), Code::kInvalidArgument) << res.status().ToString();
  }
}

}  // namespace
}  // namespace unicorv::base::http
