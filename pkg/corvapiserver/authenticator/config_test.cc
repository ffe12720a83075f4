/*
 * Builds authenticators from small configurations and sends them real requests or tokens, checking
 * who is recognised, in what order credentials count and which errors stop the assembly. A shared
 * fixture writes a CA certificate, a token file and a password file into a temporary directory,
 * and each test names the ones it needs. Later tests cover the token-only authenticator, the
 * delegating configuration and the key-file check.
 */
#include "pkg/corvapiserver/authenticator/config.h"

#include <gtest/gtest.h>

#include "hoard/pkg/bcrypt/bcrypt.h"
#include "server/authentication/testing/certs.h"
#include "server/authentication/testing/tempdir.h"

namespace unicorv::pkg::corvapiserver::authenticator {
namespace {

namespace t = server::authentication::testing;
using server::endpoints::request::Context;

// Takes the request by value, so a caller can pass {} for a request without credentials.
authn::Response Authn(const authn::RequestPtr& a, base::http::ServerRequest req) {
  return a->AuthenticateRequest(Context(), req);
}

base::http::ServerRequest Bearer(const std::string& token) {
  base::http::ServerRequest r;
  r.msg.set(base::http::bh::field::authorization, "Bearer " + token);
  return r;
}

// Members are initialised in declaration order: the directory must come before the files written
// into it, and the CA before the file that holds its PEM text.
class AssemblyTest : public ::testing::Test {
 protected:
  t::TempDir dir;
  t::Issued ca = t::NewCA("client-ca");
  std::string ca_file = dir.Write("ca.pem", ca.pem);
  // The columns are token, user name and uid; the tests below expect "secret-token" to log in as
  // "tok-user".
  std::string token_file = dir.Write("tokens.csv", "secret-token,tok-user,1\n");
  // The second file holds a bcrypt hash instead of the plain password, made at the lowest cost to
  // keep the fixture quick.
  std::string password_file =
      dir.Write("users.csv", *hoard::pkg::bcrypt::Hash("pw", hoard::pkg::bcrypt::kMinCost) + ",pw-user,2\n");
};

TEST_F(AssemblyTest, NothingConfiguredRefusesToStart) {
  AuthenticatorConfig c;
  EXPECT_FALSE(c.Anonymous);
  auto a = c.New();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.status().message(), "No authentication method configured");

  // The issuer alone leaves the list empty, so the error is the same as for a configuration with
  // nothing set.
  c.OIDCIssuerURL = "https://issuer.example";  // without a client ID it is not built
  EXPECT_EQ(c.New().status().message(), "No authentication method configured");
}

// With no other kind configured, New returns the anonymous authenticator directly, so even an
// empty request succeeds.
TEST_F(AssemblyTest, AnonymousAloneIsTheAnonymousAuthenticator) {
  AuthenticatorConfig c;
  c.Anonymous = true;
  auto a = c.New();
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->security.empty());
  authn::Response r = Authn(a->authenticator, {});
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.user->GetName(), "system:anonymous");
}

TEST_F(AssemblyTest, SecurityDefinitionsFollowTheCredentialKinds) {
  AuthenticatorConfig certs;
  certs.ClientCAFile = ca_file;
  auto a = certs.New();
  ASSERT_TRUE(a.ok()) << a.status().message();
  // A client certificate counts as a method, so New succeeds, yet it sets neither the password nor
  // the bearer flag.
  EXPECT_TRUE(a->security.empty());

  AuthenticatorConfig both;
  both.TokenAuthFile = token_file;
  both.BasicAuthFile = password_file;
  a = both.New();
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_EQ(a->security.size(), 2u);
  EXPECT_EQ(a->security.at("HTTPBasic"), factory::HTTPBasicScheme());
  EXPECT_EQ(a->security.at("BearerToken").In, "header");
}

// Separates a bad credential from a missing one: "wrong" must fail with its own error although
// anonymous access is on, while a request with no credential becomes "system:anonymous".
TEST_F(AssemblyTest, AnonymousNeverCoversRejectedCredentials) {
  AuthenticatorConfig c;
  c.Anonymous = true;
  c.TokenAuthFile = token_file;
  auto a = c.New();
  ASSERT_TRUE(a.ok());
  authn::Response r = Authn(a->authenticator, Bearer("wrong"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.message(), "invalid bearer token");
  r = Authn(a->authenticator, {});
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.user->GetName(), "system:anonymous");
  r = Authn(a->authenticator, Bearer("secret-token"));
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.user->GetName(), "tok-user");
  // The token file line names no groups; "system:authenticated" is added around the result.
  EXPECT_EQ(r.user->GetGroups(), std::vector<std::string>{"system:authenticated"});
}

// The request carries two valid credentials for different users, so the name in the answer shows
// which was asked first.
TEST_F(AssemblyTest, ClientCertificateComesBeforeTokens) {
  AuthenticatorConfig c;
  c.ClientCAFile = ca_file;
  c.TokenAuthFile = token_file;
  auto a = c.New();
  ASSERT_TRUE(a.ok());
  t::Issued leaf = t::Issue(ca, "cert-user", {"system:masters"});
  base::http::ServerRequest req = t::RequestWithChain({&leaf});
  req.msg.set(base::http::bh::field::authorization, "Bearer secret-token");
  authn::Response r = Authn(a->authenticator, std::move(req));
  ASSERT_TRUE(r.Succeeded());
  EXPECT_EQ(r.user->GetName(), "cert-user");
  // The certificate's own group comes first and the added one after it.
  EXPECT_EQ(r.user->GetGroups(), (std::vector<std::string>{"system:masters", "system:authenticated"}));
}

TEST_F(AssemblyTest, UnavailableKindsAndBadFilesStopTheAssembly) {
  AuthenticatorConfig keystone;
  keystone.KeystoneURL = "http://identity.example";
  // The URL scheme is checked while the authenticator is built, so this fails without any network
  // traffic.
  EXPECT_EQ(keystone.New().status().message(), "Auth URL should be secure and start with https");
  keystone.KeystoneURL = "https://identity.example";
  auto k = keystone.New();
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->security.count("HTTPBasic"), 1u);

  AuthenticatorConfig sa;
  sa.ServiceAccountKeyFiles = {dir.Write("sa.key", ca.key_pem)};
  // The key file is good, but no factory is set, so the assembly reports the kind as
  // unimplemented.
  EXPECT_EQ(sa.New().status().code(), base::Code::kUnimplemented);
  std::vector<std::string> seen;
  // The factory runs inside New, not here. It records its arguments so the test can see that the
  // files and the lookup switch set below are passed through.
  sa.ServiceAccountTokenAuthenticator = [&](const std::vector<std::string>& files, bool lookup) {
    seen = files;
    EXPECT_TRUE(lookup);
    return base::Result<authn::TokenPtr>(authn::MakeTokenFunc([](const Context&, std::string_view) {
      return authn::Response::NotRecognised();
    }));
  };
  sa.ServiceAccountLookup = true;
  auto a = sa.New();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(seen, sa.ServiceAccountKeyFiles);
  EXPECT_EQ(a->security.count("BearerToken"), 1u);

  // The CA file is good and is loaded first; the two-column token file still fails the whole
  // assembly rather than being skipped.
  AuthenticatorConfig bad;
  bad.TokenAuthFile = dir.Write("short.csv", "only,two\n");
  bad.ClientCAFile = ca_file;
  EXPECT_FALSE(bad.New().ok());
}

// Token reviews see the bearer-token kinds alone: a token one kind rejects
// is still tried by the next, and a client certificate is no token.
TEST_F(AssemblyTest, TokenAuthenticatorAsksEveryTokenKind) {
  AuthenticatorConfig c;
  c.ClientCAFile = ca_file;
  // A certificate fills only the request list, so the token list stays empty and the union is
  // null.
  EXPECT_EQ(c.New()->token, nullptr);
  c.TokenAuthFile = token_file;
  c.ServiceAccountKeyFiles = {dir.Write("sa.key", ca.key_pem)};
  c.ServiceAccountTokenAuthenticator = [](const std::vector<std::string>&, bool) {
    return base::Result<authn::TokenPtr>(authn::MakeTokenFunc([](const Context&, std::string_view token) {
      if (token == "sa-token") return authn::Response::Authenticated(server::authentication::user::MakeInfo("sa-user", "", std::vector<std::string>{}));
      // Reports an error for every token but its own, so "other" ends in a failure and not in a
      // plain non-match.
      return authn::Response::Failed(base::Unauthenticated("not a service-account token"));
    }));
  };
  auto a = c.New();
  ASSERT_TRUE(a.ok());
  ASSERT_NE(a->token, nullptr);
  const struct {
    std::string token;
    std::string user;  // "" when refused
  } cases[] = {{"secret-token", "tok-user"}, {"sa-token", "sa-user"}, {"other", ""}};
  // The file is asked first and knows "secret-token". "sa-token" has to get past the file to the
  // second checker, and "other" is refused after both were asked.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.token);
    authn::Response r = a->token->AuthenticateToken(Context(), tc.token);
    if (tc.user.empty()) {
      EXPECT_FALSE(r.Succeeded());
      EXPECT_FALSE(r.error.ok());
    } else {
      ASSERT_TRUE(r.Succeeded());
      EXPECT_EQ(r.user->GetName(), tc.user);
    }
  }
}

// The delegating configuration is a separate type, checked here for the same empty and
// anonymous-only behaviour.
TEST_F(AssemblyTest, DelegatingAssembly) {
  factory::DelegatingAuthenticatorConfig d;
  EXPECT_EQ(d.New().status().message(), "No authentication method configured");
  d.Anonymous = true;
  auto a = d.New();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(Authn(a->authenticator, {}).user->GetName(), "system:anonymous");
  d.ClientCAFile = dir.path() + "/absent.pem";
  auto bad = d.New();
  ASSERT_FALSE(bad.ok());
  // Only the prefix is compared, because the text after the path depends on the underlying read
  // error.
  EXPECT_TRUE(bad.status().message().starts_with("unable to load client CA file " + d.ClientCAFile + ": "));
}

TEST_F(AssemblyTest, ServiceAccountKeyFiles) {
  EXPECT_TRUE(IsValidServiceAccountKeyFile(dir.Write("ec.key", ca.key_pem)));
  // This is a readable PEM file, but its block is a certificate, and neither key reader accepts
  // that.
  EXPECT_FALSE(IsValidServiceAccountKeyFile(ca_file));
  EXPECT_FALSE(IsValidServiceAccountKeyFile(dir.Write("junk", "not a key")));
  EXPECT_FALSE(IsValidServiceAccountKeyFile(dir.path() + "/absent"));
}

}  // namespace
}  // namespace unicorv::pkg::corvapiserver::authenticator
