#include <gtest/gtest.h>

#include <set>

#include "base/http/http.h"
#include "base/http/test_util.h"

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
