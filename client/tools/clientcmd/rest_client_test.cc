// A resolved client configuration goes straight into the REST client: trust,
// client certificate and token from the file reach a loopback HTTPS server,
// and a credential plug-in gets the loaded settings record itself.
#include <gtest/gtest.h>


#include "base/file.h"
#include "base/http/test_util.h"
#include "base/mutex.h"
#include "client/rest/config.h"
#include "client/rest/request.h"
#include "client/tools/clientcmd/api/v1/codec.h"
#include "client/tools/clientcmd/client_config.h"
#include "machinery/reflect/json.h"
#include "machinery/runtime/serializer/codec_factory.h"

namespace unicorv::client::tools::clientcmd {
namespace {

using base::http::testing::TestPki;
using base::http::testing::TestServer;
namespace bh = base::http::bh;

struct Seen {
  std::string authorization;
  std::vector<std::string> peer_names;
};

// Requires a client certificate of the test CA; notes what each request had.
class Server {
 public:
  Server()
      : server_(
            [this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
              {
                // The record is written before the response is sent, so a test holding its reply
                // finds that request in Last(). The inner block releases the mutex before Send,
                // which keeps the lock off network work.
                base::MutexLock l(mu_);
                last_ = {std::string(r.msg[bh::field::authorization]), r.conn.peer_cert_common_names};
              }
              base::http::Response res{bh::status::ok, 11};
              res.body() = "ok";
              (void)w.Send(std::move(res));
            },
            base::http::ServerOptions{.tls = pki.ServerFiles(/*client_auth=*/true)}) {}
  std::string Host() const { return "https://" + server_.addr; }
  Seen Last() {
    base::MutexLock l(mu_);
    return last_;
  }
  const base::Status& error() const { return server_.error; }
  // Declared before server_: members are built in this order, and the constructor makes the
  // server's options from these key files.
  TestPki pki;

 private:
  base::Mutex mu_;
  Seen last_;
  // Declared last so that it is destroyed first, while the mutex and the record its handler uses
  // still exist.
  TestServer server_;
};

std::string B64File(const std::string& path) { return machinery::reflect::Base64Encode(*base::ReadFile(path)); }

// The user text is spliced between the braces of a YAML flow mapping, so it has to be
// comma-separated "key: value" pairs such as "token: t". The cluster entry takes the running
// server's own address and CA, so the server must have started first.
api::Config Load(Server& s, const std::string& user) {
  std::string doc = "current-context: c\n"
                    "contexts: [{name: c, context: {cluster: k, user: u}}]\n"
                    "clusters: [{name: k, cluster: {server: \"" + s.Host() + "\", certificate-authority-data: " +
                    B64File(s.pki.ca.cert_file) + "}}]\n"
                    "users: [{name: u, user: {" + user + "}}]\n";
  api::Config c;
  base::Status st = api::v1::Decode(doc, &c);
  // EXPECT, not ASSERT: the function returns a value, which a fatal assertion does not allow.
  // After a failed decode the test goes on with whatever was read.
  EXPECT_TRUE(st.ok()) << st.ToString();
  return c;
}

std::pair<std::string, rest::Error> Get(const RestConfig& resolved) {
  RestConfig c = resolved;
  // Static, because the codec factory is given only a pointer to the scheme, which therefore has
  // to outlive it.
  static machinery::runtime::Scheme scheme;
  c.NegotiatedSerializer = std::make_shared<machinery::runtime::serializer::CodecFactory>(&scheme);
  auto client = rest::UnversionedRESTClientFor(c);
  if (!client.ok()) return {"", client.status()};
  return (*client)->Get().AbsPath({"/api"}).DoRaw();
}

TEST(RestClientFromFile, TrustCertificateAndTokenReachTheServer) {
  Server s;
  ASSERT_TRUE(s.error().ok()) << s.error().ToString();
  api::Config file = Load(s, "token: file-token, client-certificate-data: " + B64File(s.pki.client.cert_file) +
                                 ", client-key-data: " + B64File(s.pki.client.key_file));
  DirectClientConfig direct(file, "", std::make_shared<ConfigOverrides>(), nullptr);
  auto rc = direct.ToRestConfig();
  ASSERT_TRUE(rc.ok()) << rc.status().ToString();
  auto [body, err] = Get(*rc);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(body, "ok");
  EXPECT_EQ(s.Last().authorization, "Bearer file-token");
  EXPECT_EQ(s.Last().peer_names, std::vector<std::string>{"client-a"});

  // Another CA in the file: the server is not trusted.
  file.Clusters.at("k")->CertificateAuthorityData = *base::ReadFile(s.pki.other_ca.cert_file);
  DirectClientConfig wrong(file, "", std::make_shared<ConfigOverrides>(), nullptr);
  auto wrong_rc = wrong.ToRestConfig();
  // Resolving succeeds even with the wrong authority, since the mismatch shows only when Get
  // contacts the server; the failure belongs to the request.
  ASSERT_TRUE(wrong_rc.ok());
  EXPECT_TRUE(Get(*wrong_rc).second);
}

// Adds its own token and remembers what it was made with.
class TokenPlugin final : public rest::AuthProvider {
 public:
  base::Status Login() override { return base::OkStatus(); }
  // The given transport is wrapped, not replaced, so the request still goes out over the
  // connection set up with the file's TLS settings.
  std::shared_ptr<rest::HTTPClient> WrapTransport(std::shared_ptr<rest::HTTPClient> rt) override {
    return rest::NewBearerAuthRoundTripper("from-plugin", std::move(rt));
  }
};

TEST(RestClientFromFile, PluginGetsTheLoadedSettingsAndWrapsTheTransport) {
  Server s;
  ASSERT_TRUE(s.error().ok()) << s.error().ToString();
  std::string got_address;
  std::map<std::string, std::string> got_settings;
  // The plug-in's factory holds references to this test's locals, so it must not run after the
  // test has returned.
  ASSERT_TRUE(rest::RegisterAuthProviderPlugin(
                  "join-test",
                  [&](const std::string& address, const std::map<std::string, std::string>& settings,
                      std::shared_ptr<rest::AuthProviderConfigPersister>)
                      -> base::Result<std::shared_ptr<rest::AuthProvider>> {
                    got_address = address;
                    got_settings = settings;
                    return std::shared_ptr<rest::AuthProvider>(std::make_shared<TokenPlugin>());
                  })
                  .ok());
  // No token is given, so the bearer value the server sees can only come from the plug-in. The
  // client certificate is still needed because the server requires one.
  api::Config file = Load(s, "auth-provider: {name: join-test, config: {scope: all}}, client-certificate-data: " +
                                 B64File(s.pki.client.cert_file) +
                                 ", client-key-data: " + B64File(s.pki.client.key_file));
  DirectClientConfig direct(file, "", std::make_shared<ConfigOverrides>(), nullptr);
  auto rc = direct.ToRestConfig();
  ASSERT_TRUE(rc.ok()) << rc.status().ToString();
  // The very record of the loaded table, so persisted settings are seen.
  EXPECT_EQ(rc->AuthProvider.get(), file.AuthInfos.at("u")->AuthProvider.get());
  auto [body, err] = Get(*rc);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got_address, s.Host());
  EXPECT_EQ(got_settings, (std::map<std::string, std::string>{{"scope", "all"}}));
  EXPECT_EQ(s.Last().authorization, "Bearer from-plugin");
}

TEST(RestClientFromFile, EqualityAndOverlayCoverTheResolvedFields) {
  RestConfig a;
  a.Host = "https://h";
  a.ServerName = "name";
  a.AuthProvider = std::make_shared<api::AuthProviderConfig>(api::AuthProviderConfig{.Name = "p"});
  RestConfig b = a;
  // A second record at another address with the same contents: comparing pointers would make the
  // two configurations unequal.
  b.AuthProvider = std::make_shared<api::AuthProviderConfig>(*a.AuthProvider);
  EXPECT_EQ(a, b);  // plug-in settings by value
  b.ServerName = "other";
  EXPECT_FALSE(a == b);
  b = a;
  b.CAData = "x";
  EXPECT_FALSE(a == b);
  RestConfig over;
  over.ServerName = "over";
  over.KeyData = "k";
  // Before this call b holds "name" from a, and "x" as CAData. The overlay sets ServerName and
  // KeyData, so "name" becomes "over" and KeyData becomes "k", while its empty CAData leaves "x"
  // alone.
  Overlay(b, over);
  EXPECT_EQ(b.ServerName, "over");
  EXPECT_EQ(b.KeyData, "k");
  EXPECT_EQ(b.CAData, "x");  // nothing is cleared
}

}  // namespace
}  // namespace unicorv::client::tools::clientcmd
