/*
 * Drives the plug-in end to end: a real HTTPS server plays the identity provider, while in-memory
 * classes record what reaches the cluster and the persister. The fixture ties them together: Base
 * builds settings that point at the server, Make creates a provider on a fake clock, and Send
 * pushes one request through it and returns the header the cluster saw. The provider cache
 * outlives each test, so cases that need a provider of their own within a test use different
 * cluster addresses. Expected tokens depend on the fake clock standing still between steps.
 */
#include "client/plugin/pkg/client/auth/oidc/oidc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/clock/clock.h"
#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/strings/url.h"
#include "base/testing/temp_dir.h"
#include "base/tls/cert.h"
#include "base/tls/files.h"
#include "client/tools/clientcmd/config.h"
#include "client/tools/clientcmd/loader.h"
#include "machinery/reflect/json.h"
#include "machinery/util/framer/io.h"

namespace unicorv::client::plugin::pkg::client::auth::oidc {
namespace {

namespace rest = ::unicorv::client::rest;
namespace bhttp = ::unicorv::base::http;
using Settings = std::map<std::string, std::string>;

// Turns standard base64 into the JWT form: "+" and "/" become "-" and "_", and the padding goes,
// because the decoder under test rejects all three characters.
std::string B64URL(std::string_view s) {
  std::string b = machinery::reflect::Base64Encode(s);
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}
// Parses a posted form back into decoded values, so tests compare what the provider would read and
// not the escaped text.
base::strings::QueryValues Form(std::string_view body) {
  base::strings::QueryValues v;
  EXPECT_TRUE(base::strings::ParseQuery(body, v).ok());
  return v;
}
// Header and last segment are constants, as the plug-in reads only the claims in the middle.
std::string JWT(std::string_view claims) { return B64URL(R"({"alg":"RS256"})") + "." + B64URL(claims) + ".c2ln"; }

// Stands in for the configuration file. A call is recorded even when fail makes it return an
// error, so written counts attempts.
class RecordingPersister : public rest::AuthProviderConfigPersister {
 public:
  base::Status Persist(const Settings& s) override {
    base::MutexLock l(mu);
    written.push_back(s);
    return fail;
  }
  base::Mutex mu;
  std::vector<Settings> written;
  base::Status fail;
};

// The cluster: records the Authorization header of each request.
class Backend : public rest::HTTPClient {
 public:
  base::Result<rest::HTTPResponse> Do(const rest::HTTPRequest& req) override {
    // The lock is needed because the concurrency test calls this from eight threads.
    base::MutexLock l(mu);
    auth.push_back(req.header.Get("Authorization"));
    rest::HTTPResponse r;
    r.status = 200;
    // An empty reader gives the caller a body object it can read and close.
    r.body = std::make_unique<machinery::util::framer::StringReader>("");
    return r;
  }
  base::Mutex mu;
  std::vector<std::string> auth;
};

// A local HTTPS identity provider: discovery and a token endpoint whose
// answer the test sets.
struct IdP {
  struct Seen {
    std::string method, path, content_type, body;
  };
  IdP() {
    dir = tmp_.path();
    auto ca_key = base::tls::NewECKey("P-256").value();
    auto ca = base::tls::MakeCert({.common_name = "idp-ca", .validity = std::chrono::hours(24),
                                   .key_usage = "keyCertSign,cRLSign", .ext_key_usage = "", .is_ca = true},
                                  ca_key.get())
                  .value();
    auto key = base::tls::NewECKey("P-256").value();
    auto leaf = base::tls::MakeCert({.common_name = "idp", .validity = std::chrono::hours(24),
                                     .ips = {"127.0.0.1"}},
                                    key.get(), ca.get(), ca_key.get())
                    .value();
    // The authority is kept both as a file and as text, for the two settings that can carry it.
    ca_file = dir + "/ca.crt";
    ca_pem = base::tls::CertPEM(ca.get()).value();
    EXPECT_TRUE(base::WriteFileAtomic(ca_file, ca_pem, 0644).ok());
    EXPECT_TRUE(base::tls::WriteKeyAndCert(dir + "/idp.key", key.get(), base::tls::KeyForm::kPKCS8, dir + "/idp.crt",
                                           leaf.get())
                    .ok());
    bhttp::ServerOptions o;
    o.tls = bhttp::TlsFiles{.cert_file = dir + "/idp.crt", .key_file = dir + "/idp.key"};
    server = std::make_unique<bhttp::testing::TestServer>([this](bhttp::ServerRequest& r, bhttp::ResponseWriter& w) {
      base::MutexLock l(mu);
      // Recorded before the answer is chosen, so requests to unknown paths and rejected refreshes
      // count too.
      seen.push_back({std::string(r.msg.method_string()), r.path, std::string(r.msg[boost::beast::http::field::content_type]),
                      r.msg.body()});
      bhttp::Response res;
      res.set(boost::beast::http::field::content_type, "application/json");
      // Matching the end of the path also accepts "//.well-known/...", which the trailing-slash
      // test relies on.
      if (r.path.ends_with("/.well-known/openid-configuration")) {
        res.result(discovery_status);
        // An empty discovery_body means the default document. It is built per request because
        // issuer is known only once the server has its address.
        res.body() = discovery_body.empty() ? R"({"issuer":")" + issuer + R"(","token_endpoint":")" + issuer +
                                                  R"(/token"})"
                                            : discovery_body;
      } else if (r.path == "/token") {
        res.result(token_status);
        res.body() = token_body;
      } else {
        res.result(404);
      }
      (void)w.Send(std::move(res));
    }, o);
    EXPECT_TRUE(server->error.ok()) << server->error.ToString();
    issuer = "https://" + server->addr;
  }
  std::vector<Seen> Requests() {
    base::MutexLock l(mu);
    return seen;
  }
  // Counts arrivals at the token endpoint whatever the answer; discovery requests are not
  // included.
  size_t Refreshes() {
    base::MutexLock l(mu);
    return std::count_if(seen.begin(), seen.end(), [](const Seen& s) { return s.path == "/token"; });
  }

  // Declared first and so destroyed last: the directory with the key and certificate files stays
  // until the server is gone.
  base::testing::TempDir tmp_{"oidc-test"};
  std::string dir, ca_file, ca_pem, issuer;
  std::unique_ptr<bhttp::testing::TestServer> server;
  base::Mutex mu;
  std::vector<Seen> seen;
  int discovery_status = 200;
  std::string discovery_body;
  int token_status = 200;
  std::string token_body;
};

class OIDCTest : public ::testing::Test {
 protected:
  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  }
  // Two calls with the same argument give the same token as long as the clock has not moved; tests
  // use this to rebuild an expected token.
  std::string TokenExpiringIn(int seconds) { return JWT(R"({"sub":"u","exp":)" + std::to_string(Now() + seconds) + "}"); }
  Settings Base(std::string id_token, std::string refresh = "r1") {
    // The "&" in the secret is deliberate: it shows up any missing escaping in the posted form.
    Settings s{{kIssuerURL, idp.issuer}, {kClientID, "cid"}, {kClientSecret, "s3cr&t"},
               {kCertificateAuthority, idp.ca_file}, {kIDToken, id_token}};
    // An empty refresh argument leaves the key out altogether.
    if (!refresh.empty()) s[kRefreshToken] = refresh;
    return s;
  }
  base::Result<std::shared_ptr<rest::AuthProvider>> Make(const Settings& s, std::string cluster = "https://c1") {
    return NewOIDCAuthProvider(cluster, s, persister, {.clock = &clock});
  }
  // One request through the plug-in; the Authorization header the cluster saw.
  base::Result<std::string> Send(rest::AuthProvider& p, rest::Header h = {}) {
    // A new wrapper per call loses nothing, because the tokens live in the provider.
    auto rt = p.WrapTransport(backend);
    rest::HTTPRequest req{.method = "GET", .url = "https://c1/api", .header = std::move(h)};
    UNICORV_ASSIGN_OR_RETURN(auto res, rt->Do(req));
    base::MutexLock l(backend->mu);
    // The last entry belongs to this request only when no other thread is sending.
    return backend->auth.back();
  }

  IdP idp;
  base::clock::FakeClock clock;
  // Shared ownership matters here, since cached providers keep their persister after the test has
  // ended.
  std::shared_ptr<RecordingPersister> persister = std::make_shared<RecordingPersister>();
  std::shared_ptr<Backend> backend = std::make_shared<Backend>();
};

// Pins the boundary from both sides: 11 s ahead is still used, 10 s ahead is refreshed, and 10.9 s
// counts as 10 because the fraction is cut first.
TEST_F(OIDCTest, TokenIsRefreshedOnlyWithinTenSecondsOfExpiry) {
  struct Case {
    const char* name;
    std::string claims;
    bool refreshed;
  } cases[] = {
      {"11 s ahead", R"({"exp":)" + std::to_string(Now() + 11) + "}", false},
      {"10 s ahead", R"({"exp":)" + std::to_string(Now() + 10) + "}", true},
      {"past", R"({"exp":)" + std::to_string(Now() - 100) + "}", true},
      {"float, fraction dropped", R"({"exp":)" + std::to_string(Now() + 11) + ".9}", false},
      {"float 10.9 s ahead counts as 10", R"({"exp":)" + std::to_string(Now() + 10) + ".9}", true},
      {"no exp", R"({"sub":"u"})", true},
  };
  // "new-id" is no JWT, which is fine for one request: a token fresh from the provider is sent
  // unparsed. A second request through the same provider would fail to parse it.
  idp.token_body = R"({"access_token":"a","token_type":"Bearer","id_token":"new-id"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by all cases, so each one compares the count before and after.
    size_t before = idp.Refreshes();
    std::string id = JWT(c.claims);
    // A cluster address per case: a provider of its own.
    auto p = Make(Base(id), std::string("https://") + c.name);
    ASSERT_TRUE(p.ok()) << p.status().ToString();
    auto sent = Send(**p);
    ASSERT_TRUE(sent.ok()) << sent.status().ToString();
    EXPECT_EQ(*sent, "Bearer " + (c.refreshed ? std::string("new-id") : id));
    EXPECT_EQ(idp.Refreshes() - before, c.refreshed ? 1u : 0u);
  }
}

TEST_F(OIDCTest, RefreshSendsTheGrantAndPersistsRotatedTokens) {
  idp.token_body = R"({"access_token":"a","token_type":"Bearer","refresh_token":"r2","id_token":")" +
                   TokenExpiringIn(3600) + R"("})";
  // Expired 5 s ago, so the first request has to refresh.
  Settings s = Base(TokenExpiringIn(-5));
  // An unrelated key shows that the persister receives the complete settings.
  s["extra-key"] = "kept";
  auto p = Make(s);
  ASSERT_TRUE(p.ok()) << p.status().ToString();
  auto sent = Send(**p);
  ASSERT_TRUE(sent.ok()) << sent.status().ToString();

  auto reqs = idp.Requests();
  // One discovery request followed by one grant, in that order.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/.well-known/openid-configuration");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].content_type, "application/x-www-form-urlencoded");
  base::strings::QueryValues form;
  form = Form(reqs[1].body);
  EXPECT_EQ(form, (base::strings::QueryValues{{"grant_type", {"refresh_token"}},
                                {"refresh_token", {"r1"}},
                                {"client_id", {"cid"}},
                                {"client_secret", {"s3cr&t"}}}));

  // Equal to the token in the answer above, as the clock has not moved since.
  std::string new_id = TokenExpiringIn(3600);
  EXPECT_EQ(*sent, "Bearer " + new_id);
  ASSERT_EQ(persister->written.size(), 1u);
  Settings want = s;
  want[kIDToken] = new_id;
  want[kRefreshToken] = "r2";
  EXPECT_EQ(persister->written[0], want);

  // The new token is used from memory; the configuration that still holds
  // the old tokens gets the same provider, and so the new ones.
  auto again = Make(s);
  ASSERT_TRUE(again.ok());
  // The old tokens in s do not matter, because tokens are not part of the cache key.
  EXPECT_EQ(again->get(), p->get());
  EXPECT_EQ(*Send(**again), "Bearer " + new_id);
  EXPECT_EQ(idp.Refreshes(), 1u);

  // Past the new token's expiry: the rotated refresh token is sent; an
  // answer without a refresh token keeps it.
  clock.Step(std::chrono::hours(2));
  // Two hours is past the 3600 s lifetime, so the next request refreshes, this time with an answer
  // that holds no refresh token.
  idp.token_body = R"({"access_token":"a","id_token":"third"})";
  EXPECT_EQ(*Send(**p), "Bearer third");
  reqs = idp.Requests();
  form = Form(reqs.back().body);
  EXPECT_EQ(form["refresh_token"], std::vector<std::string>{"r2"});
  ASSERT_EQ(persister->written.size(), 2u);
  want[kIDToken] = "third";
  // want still has "r2" from before: only the ID token changes.
  EXPECT_EQ(persister->written[1], want);
}

TEST_F(OIDCTest, RotatedTokensReachTheConfigurationFile) {
  namespace clientcmd = tools::clientcmd;
  std::string path = idp.dir + "/config";
  Settings s = Base(TokenExpiringIn(-5));
  clientcmd::api::Config file = clientcmd::api::NewConfig();
  auto user = std::make_shared<clientcmd::api::AuthInfo>();
  user->AuthProvider = std::make_shared<clientcmd::api::AuthProviderConfig>(
      clientcmd::api::AuthProviderConfig{.Name = "oidc", .Config = s});
  file.AuthInfos["u"] = user;
  // The file with user "u" has to exist first, since the refresh updates that user's entry.
  ASSERT_TRUE(clientcmd::WriteToFile(file, path).ok());
  auto rules = std::make_shared<clientcmd::ClientConfigLoadingRules>();
  rules->ExplicitPath = path;
  persister.reset();
  // Calls the factory directly instead of Make, to pass the persister that writes to the file.
  auto p = NewOIDCAuthProvider("https://c1", s, clientcmd::NewPersister(rules, "u"), {.clock = &clock});
  ASSERT_TRUE(p.ok());
  std::string new_id = TokenExpiringIn(3600);
  idp.token_body = R"({"id_token":")" + new_id + R"(","refresh_token":"r2"})";
  ASSERT_TRUE(Send(**p).ok());
  // Loading from disk shows that the tokens reached the file and not just the provider's memory.
  auto back = clientcmd::LoadFromFile(path);
  ASSERT_TRUE(back.ok()) << back.status().ToString();
  Settings want = s;
  want[kIDToken] = new_id;
  want[kRefreshToken] = "r2";
  EXPECT_EQ(back->AuthInfos.at("u")->AuthProvider->Config, want);
}

TEST_F(OIDCTest, IssuerWithTrailingSlashFindsTheSameDocument) {
  idp.token_body = R"({"id_token":"x"})";
  for (std::string suffix : {"/", ""}) {
    // An empty ID token skips the expiry check and goes straight to the refresh.
    Settings s = Base("");
    s[kIssuerURL] = idp.issuer + suffix;
    auto p = Make(s, "https://slash" + suffix);
    ASSERT_TRUE(p.ok());
    // The number of requests so far is the index of the next one, so at(before) is the first
    // request this Send causes.
    size_t before = idp.Requests().size();
    ASSERT_TRUE(Send(**p).ok());
    EXPECT_EQ(idp.Requests().at(before).path, "/.well-known/openid-configuration");
  }
  // Only one "/" is removed.
  Settings s = Base("");
  // One slash is cut and "/.well-known/..." is appended to the remaining one, hence the double
  // slash in the path. Only that path matters, so the result of Send is ignored.
  s[kIssuerURL] = idp.issuer + "//";
  auto p = Make(s, "https://double");
  ASSERT_TRUE(p.ok());
  size_t before = idp.Requests().size();
  (void)Send(**p);
  EXPECT_EQ(idp.Requests().at(before).path, "//.well-known/openid-configuration");
}

// Covers each stage at which a token lookup can fail, from the stored token through discovery and
// refresh to the header check. In the 404 case the quoted text is "<html>" (6 bytes) plus 74 of
// the 100 x's, which makes the limit of 80. The token with a line break still has a readable
// payload that is valid for an hour, so IDToken returns it and RoundTripper::Do refuses it.
TEST_F(OIDCTest, FailedRequestsNameTheCauseAndNeverAToken) {
  std::string stale = TokenExpiringIn(-60);
  struct Case {
    const char* name;
    Settings settings;
    int discovery_status;
    std::string discovery_body;
    int token_status;
    std::string token_body;
    std::string want;
  } cases[] = {
      {"no refresh token", Base(stale, ""), 200, "", 200, "",
       "No valid id-token, and cannot refresh without refresh-token"},
      {"not a JWT", Base("a.b"), 200, "", 200, "", "ID Token is not a valid JWT"},
      {"payload not JSON", Base("x." + B64URL("not json") + ".y"), 200, "", 200, "",
       "parsing claims: the payload is not a JSON object"},
      {"exp not a number", Base(JWT(R"({"exp":"soon"})")), 200, "", 200, "",
       "parsing claims: the exp claim is not a number"},
      {"discovery 404", Base(stale), 404, "<html>" + std::string(100, 'x') + "</html>", 200, "",
       "oidc: failed to query metadata endpoint 404 Not Found: \"<html>" + std::string(74, 'x') + "...\""},
      {"discovery without endpoint", Base(stale), 200, R"({"issuer":"x"})", 200, "",
       "oidc: discovery object doesn't contain a token_endpoint"},
      {"plain http token endpoint", Base(stale), 200, R"({"token_endpoint":"http://127.0.0.1:1/token"})", 200, "",
       "oidc: token endpoint \"http://127.0.0.1:1/token\" is not an https URL"},
      {"refresh rejected", Base(stale), 200, "", 400,
       R"({"error":"invalid_grant","error_description":"refresh token r1 revoked"})",
       "failed to refresh token: oauth2: cannot fetch token: 400 Bad Request, error \"invalid_grant\""},
      {"answer without id_token", Base(stale), 200, "", 200, R"({"access_token":"a","refresh_token":"r9"})",
       "token response did not contain an id_token"},
      {"stored token with a line break", Base(TokenExpiringIn(3600) + "\r\nX-Evil: 1"), 200, "", 200, "",
       "the ID token holds a line break"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    idp.discovery_status = c.discovery_status;
    idp.discovery_body = c.discovery_body;
    idp.token_status = c.token_status;
    idp.token_body = c.token_body;
    // The case name in the cluster address gives each case its own provider; most cases would
    // otherwise share one.
    auto p = Make(c.settings, std::string("https://") + c.name);
    ASSERT_TRUE(p.ok()) << p.status().ToString();
    auto sent = Send(**p);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.status().message(), c.want);
    // The answers contain "r1" and "r9", so this would catch an error that quotes them.
    for (const char* secret : {"r1", "r9", "s3cr&t"}) EXPECT_EQ(sent.status().message().find(secret), std::string::npos);
  }
  EXPECT_TRUE(backend->auth.empty());  // nothing reached the cluster
  // The answer without an id_token does carry a new refresh token, yet nothing is written for it
  // either.
  EXPECT_TRUE(persister->written.empty());
}

TEST_F(OIDCTest, FailedWriteBackFailsTheRequestAndRefreshesAgain) {
  idp.token_body = R"({"id_token":"new","refresh_token":"r2"})";
  // The refresh itself succeeds and only the write fails, so the error carries the persister's
  // message behind its context.
  persister->fail = base::Unavailable("disk full");
  auto p = Make(Base(TokenExpiringIn(-1)));
  ASSERT_TRUE(p.ok());
  auto sent = Send(**p);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.status().message(), "could not perist new tokens: disk full");
  // The settings in memory stayed: the old refresh token is sent again.
  persister->fail = base::OkStatus();
  EXPECT_EQ(*Send(**p), "Bearer new");
  auto reqs = idp.Requests();
  base::strings::QueryValues form;
  form = Form(reqs.back().body);
  EXPECT_EQ(form["refresh_token"], std::vector<std::string>{"r1"});
  // One refresh per request: the tokens of the first were discarded with the failed write.
  EXPECT_EQ(idp.Refreshes(), 2u);
}

TEST_F(OIDCTest, ConcurrentRequestsShareOneRefresh) {
  // A real JWT is needed here, because the threads that waited for the refresh parse the new token
  // and must find it valid.
  idp.token_body = R"({"id_token":")" + TokenExpiringIn(3600) + R"("})";
  auto p = Make(Base(TokenExpiringIn(-1)));
  ASSERT_TRUE(p.ok());
  std::vector<std::thread> threads;
  // Only success is checked: the header Send returns may be that of another thread's request.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_TRUE(Send(**p).ok()); });
  for (auto& t : threads) t.join();
  // The first thread refreshes while holding the provider's lock; the other seven then find a
  // token with 3600 s left.
  EXPECT_EQ(idp.Refreshes(), 1u);
  EXPECT_EQ(backend->auth.size(), 8u);
}

TEST_F(OIDCTest, ARequestWithItsOwnAuthorizationIsLeftAlone) {
  // With an unreadable token and no refresh token any lookup would fail, so a successful request
  // proves that none was made.
  auto p = Make(Base("not-a-jwt", ""));
  ASSERT_TRUE(p.ok());
  rest::Header h;
  h.Set("Authorization", "Basic abc");
  auto sent = Send(**p, h);
  ASSERT_TRUE(sent.ok()) << sent.status().ToString();
  EXPECT_EQ(*sent, "Basic abc");
  EXPECT_TRUE(idp.Requests().empty());
}

TEST_F(OIDCTest, ProvidersAreSharedOnlyForTheSameClusterAndIdentity) {
  Settings s = Base(TokenExpiringIn(3600));
  auto first = Make(s);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(Make(s)->get(), first->get());
  Settings later_tokens = s;
  later_tokens[kIDToken] = "other";
  EXPECT_EQ(Make(later_tokens)->get(), first->get());
  // The key holds the path and not the file's content, so the same certificate under another name
  // must give another provider. The copy exists so that creation can load it.
  std::filesystem::copy_file(idp.ca_file, idp.ca_file + "-other");  // the same authority under another name
  for (const char* key : {kClientSecret, kClientID, kCertificateAuthority}) {
    SCOPED_TRACE(key);
    Settings other = s;
    // For the authority this yields exactly the name of the copy made above.
    other[key] += "-other";
    auto p = Make(other);
    ASSERT_TRUE(p.ok()) << p.status().ToString();
    // Comparing addresses is sound because the cache keeps both providers alive, so neither
    // address can be reused.
    EXPECT_NE(p->get(), first->get());
  }
  EXPECT_NE(Make(s, "https://another-cluster")->get(), first->get());
}

TEST_F(OIDCTest, CreationRefusals) {
  struct Case {
    const char* name;
    std::string key, value;
    std::string want;
  } cases[] = {
      {"no issuer", kIssuerURL, "", "Must provide idp-issuer-url"},
      {"no client", kClientID, "", "Must provide client-id"},
      {"plain http issuer", kIssuerURL, "http://idp.example", "idp-issuer-url \"http://idp.example\" is not an https URL"},
      {"authority data not base64", kCertificateAuthorityData, "%%%", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = Base("");
    // Overwrites one setting of an otherwise complete set, so each refusal has a single cause. An
    // empty value is refused like a missing one.
    s[c.key] = c.value;
    auto p = Make(s, std::string("https://") + c.name);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.status().message(), c.want);
  }
}

TEST_F(OIDCTest, AuthorityGivenInline) {
  Settings s = Base(TokenExpiringIn(-1));
  // With the file setting gone, the inline data is the only way to verify the server.
  s.erase(kCertificateAuthority);
  s[kCertificateAuthorityData] = machinery::reflect::Base64Encode(idp.ca_pem);
  idp.token_body = R"({"id_token":"inline"})";
  auto p = Make(s);
  ASSERT_TRUE(p.ok()) << p.status().ToString();
  auto sent = Send(**p);
  ASSERT_TRUE(sent.ok()) << sent.status().ToString();
  EXPECT_EQ(*sent, "Bearer inline");
}

TEST_F(OIDCTest, TheIdentityProviderMustBeTrusted) {
  Settings s = Base(TokenExpiringIn(-1));
  s.erase(kCertificateAuthority);  // the system's roots do not know the test's authority
  idp.token_body = R"({"id_token":"x"})";
  auto p = Make(s);
  ASSERT_TRUE(p.ok());
  // Creation succeeds because it makes no connection; the TLS handshake of the first exchange is
  // what fails.
  EXPECT_FALSE(Send(**p).ok());
  // Not even discovery arrived, so neither the refresh token nor the secret was sent.
  EXPECT_TRUE(idp.Requests().empty());
}

TEST_F(OIDCTest, RegisteredUnderItsName) {
  ASSERT_TRUE(Register().ok());
  // Goes through the registry by name instead of calling the factory. The unexpired token plays no
  // part, as no request is sent.
  auto p = rest::GetAuthProvider("https://c1", {.Name = "oidc", .Config = Base(TokenExpiringIn(3600))}, persister);
  ASSERT_TRUE(p.ok()) << p.status().ToString();
  // The message is the one this plug-in's Login returns, which shows that the registry picked its
  // provider.
  EXPECT_EQ((*p)->Login().message(), "not yet implemented");
}

}  // namespace
}  // namespace unicorv::client::plugin::pkg::client::auth::oidc
