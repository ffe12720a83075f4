// The platform's default credentials against loopback fakes of the token
// endpoint and the metadata server. Every case points the metadata host at
// a loopback address of its own (each case runs in a process of its own,
// so the environment is the case's), never at a real metadata address.
#include "client/plugin/pkg/client/auth/gcp/default_credentials.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "base/file.h"
#include "base/http/test_util.h"
#include "base/mutex.h"
#include "base/strings/text.h"
#include "base/strings/url.h"
#include "base/testing/held_port.h"
#include "base/testing/temp_dir.h"
#include "base/tls/pem.h"
#include "machinery/reflect/json.h"

namespace unicorv::client::plugin::pkg::client::auth::gcp {
namespace {

namespace http = ::unicorv::base::http;

// Undoes the URL alphabet and restores the padding the decoder is given: the 342 characters of a
// 2048-bit RSA signature get two '=' back.
std::string FromBase64URL(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4) s += '=';
  std::string out;
  // EXPECT, not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns a string.
  EXPECT_TRUE(machinery::reflect::Base64Decode(s, &out).ok()) << s;
  return out;
}

// A token endpoint and metadata server in one: what it was sent, and a
// fixed answer.
class FakeGoogle {
 public:
  // The handler captures this, so the fake has to stay where it was built while the server runs.
  FakeGoogle()
      : server_([this](http::ServerRequest& r, http::ResponseWriter& w) { Serve(r, w); }) {}
  std::string url() const { return "http://" + server_.addr; }
  std::string addr() const { return server_.addr; }
  // Returns a copy made under the lock, so a test can look through it while the server goes on
  // handling requests.
  base::strings::QueryValues Form() {
    base::MutexLock l(mu_);
    return form_;
  }
  std::string MetadataFlavor() {
    base::MutexLock l(mu_);
    return flavor_;
  }

 private:
  // Every answer carries the flavor header, so the probe of "/" succeeds on an empty body. The two
  // token paths differ in token and lifetime, which lets a test tell which one was used.
  void Serve(http::ServerRequest& r, http::ResponseWriter& w) {
    http::Response res{http::bh::status::ok, 11};
    res.set("Metadata-Flavor", "Google");
    res.set(http::bh::field::content_type, "application/json");
    {
      base::MutexLock l(mu_);
      // Overwritten by each request: after a metadata fetch it holds what the token request sent,
      // not the earlier probe.
      flavor_ = std::string(r.msg["Metadata-Flavor"]);
      if (r.path == "/token") {
        // Keeps fields of an earlier post from mixing with this one's.
        form_.clear();
        (void)base::strings::ParseQuery(r.msg.body(), form_);
        res.body() = R"({"access_token":"posted-token","expires_in":3600,"token_type":"Bearer"})";
      } else if (r.path == "/computeMetadata/v1/instance/service-accounts/default/token") {
        res.body() = R"({"access_token":"instance-token","expires_in":60,"token_type":"Bearer"})";
      }
    }
    (void)w.Send(std::move(res));
  }

  base::Mutex mu_;
  base::strings::QueryValues form_ GUARDED_BY(mu_);
  std::string flavor_ GUARDED_BY(mu_);
  // Declared last so that the mutex and the fields its handler uses are built before it and
  // destroyed after it.
  http::testing::TestServer server_;
};

// Starts each case with nothing to find: no named file, an empty configuration directory and a
// metadata host that refuses. A case then adds the one credential it is about.
class DefaultCredentialsTest : public ::testing::Test {
 protected:
  // Setting CLOUDSDK_CONFIG also keeps the search from reading HOME, so a developer's own
  // credentials are not picked up. The members are already built when this body runs, so their
  // paths and addresses can be used.
  DefaultCredentialsTest() {
    ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
    ::setenv("CLOUDSDK_CONFIG", dir_.path().c_str(), 1);
    ::setenv("GCE_METADATA_HOST", nobody_.addr().c_str(), 1);
  }
  // The directory and port end with the fixture, so the variables that name them go too.
  ~DefaultCredentialsTest() override {
    for (const char* v : {"GOOGLE_APPLICATION_CREDENTIALS", "CLOUDSDK_CONFIG", "GCE_METADATA_HOST"}) ::unsetenv(v);
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_.path() + "/" + name;
    EXPECT_TRUE(base::WriteFileAtomic(path, text, 0600).ok());
    return path;
  }
  // Searches and then asks the source once. An error from either step comes back the same way, so
  // a case that cares which one failed calls FindDefaultCredentials itself.
  base::Result<DefaultToken> Fetch() {
    UNICORV_ASSIGN_OR_RETURN(auto source, FindDefaultCredentials(kCloudPlatformScope, {.clock = &clock_}));
    return source->Fetch();
  }

  base::testing::TempDir dir_{"gcp-default"};
  base::testing::HeldPort nobody_;  // refuses: no metadata server
  // 24 * 365 * 56 hours is 1766016000 seconds after the epoch. The cases compute the expected
  // times from Now() after the fetch, so they rely on this clock standing still.
  base::clock::FakeClock clock_{base::clock::Time(std::chrono::hours(24 * 365 * 56))};
  FakeGoogle google_;
};

TEST_F(DefaultCredentialsTest, AServiceAccountKeySignsItsAssertion) {
  // A key made on the spot, so that no private key has to be kept with the tests.
  auto key = base::tls::NewRSAKey(2048);
  ASSERT_TRUE(key.ok());
  auto pem = base::tls::KeyPEM(key->get(), base::tls::KeyForm::kPKCS8);
  ASSERT_TRUE(pem.ok());
  std::string escaped;
  // PEM text spans several lines, and a JSON string may not hold a raw newline. Each becomes a
  // backslash and an n, which the parser turns back.
  for (char c : *pem) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  ::setenv("GOOGLE_APPLICATION_CREDENTIALS",
           Write("sa.json", R"({"type":"service_account","client_email":"robot@proj.example","private_key_id":"k1",)"
                            R"("private_key":")" + escaped + R"(","token_uri":")" + google_.url() + R"(/token"})")
               .c_str(),
           1);
  auto token = Fetch();
  ASSERT_TRUE(token.ok()) << token.status().ToString();
  EXPECT_EQ(token->access_token, "posted-token");
  // The fake's expires_in of 3600, counted from the fake clock.
  EXPECT_EQ(token->expiry, clock_.Now() + std::chrono::hours(1));

  auto form = google_.Form();
  EXPECT_EQ(form["grant_type"], std::vector<std::string>{"urn:ietf:params:oauth:grant-type:jwt-bearer"});
  // Stops the case here if the field is missing, before its first element is read below.
  ASSERT_EQ(form["assertion"].size(), 1u);
  auto parts = base::strings::Split(form["assertion"][0], '.');
  ASSERT_EQ(parts.size(), 3u);
  // Compared as text, so the order of the members counts, and the key ID has to follow the type.
  EXPECT_EQ(FromBase64URL(std::string(parts[0])), R"({"alg":"RS256","typ":"JWT","kid":"k1"})");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  // With the fixture's clock, iat is 1766016000 and exp 1766019600. The audience must be the
  // token_uri from the key file.
  EXPECT_EQ(FromBase64URL(std::string(parts[1])),
            R"({"iss":"robot@proj.example","scope":"https://www.googleapis.com/auth/cloud-platform","aud":")" +
                google_.url() + R"(/token","exp":)" + std::to_string(now + 3600) + R"(,"iat":)" + std::to_string(now) +
                "}");
  // The signature verifies with the key's public half.
  const std::string signed_part = std::string(parts[0]) + "." + std::string(parts[1]);
  const std::string sig = FromBase64URL(std::string(parts[2]));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The generated key holds both halves, and verifying uses the public one. The check runs over
  // the encoded parts as received, since those are the bytes that were signed.
  ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->get()), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()),
            1);
}

// The user's record in the SDK's well-known file, found without the
// variable.
TEST_F(DefaultCredentialsTest, AUserRecordInTheWellKnownFileRefreshesItsToken) {
  // The token_uri leads the exchange to the fake; without it the source would turn to the
  // platform's real endpoint. The file name must be exactly the one the search looks for.
  Write("application_default_credentials.json",
        R"({"type":"authorized_user","client_id":"cid","client_secret":"shh","refresh_token":"r1","token_uri":")" +
            google_.url() + R"(/token"})");
  auto token = Fetch();
  ASSERT_TRUE(token.ok()) << token.status().ToString();
  EXPECT_EQ(token->access_token, "posted-token");
  auto form = google_.Form();
  EXPECT_EQ(form["grant_type"], std::vector<std::string>{"refresh_token"});
  EXPECT_EQ(form["refresh_token"], std::vector<std::string>{"r1"});
  EXPECT_EQ(form["client_id"], std::vector<std::string>{"cid"});
  // Shows that the secret is passed on from the file, which the source itself does not insist on.
  EXPECT_EQ(form["client_secret"], std::vector<std::string>{"shh"});
}

TEST_F(DefaultCredentialsTest, TheInstancesAccountFromTheMetadataServer) {
  ::setenv("GCE_METADATA_HOST", google_.addr().c_str(), 1);
  // The configuration directory is empty, so the search gets past the file step and probes the
  // fake before a source is made.
  auto token = Fetch();
  ASSERT_TRUE(token.ok()) << token.status().ToString();
  EXPECT_EQ(token->access_token, "instance-token");
  // The instance answer's 60 seconds, unlike the hour a posted form gets.
  EXPECT_EQ(token->expiry, clock_.Now() + std::chrono::minutes(1));
  EXPECT_EQ(google_.MetadataFlavor(), "Google");
}

TEST_F(DefaultCredentialsTest, NoneFoundOrABadFile) {
  // No Fetch is needed here or below: these failures come from the search itself.
  auto none = FindDefaultCredentials(kCloudPlatformScope, {.clock = &clock_});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.status().message().starts_with("google: could not find default credentials")) << none.status().message();
  // Each text stops at a different check in FromFile: parsing, the type, the private key and the
  // refresh token.
  for (const std::string& text : {std::string("not json"), std::string(R"({"type":"external_account"})"),
                                  std::string(R"({"type":"service_account","client_email":"a@b"})"),
                                  std::string(R"({"type":"authorized_user","client_id":"x"})")}) {
    ::setenv("GOOGLE_APPLICATION_CREDENTIALS", Write("bad.json", text).c_str(), 1);
    auto bad = FindDefaultCredentials(kCloudPlatformScope, {.clock = &clock_});
    ASSERT_FALSE(bad.ok()) << text;
    // The prefix shows that the search ended at the named file: had it gone on, the error would be
    // the "could not find" one above.
    EXPECT_TRUE(bad.status().message().starts_with("google: error getting credentials using ")) << bad.status().message();
  }
  ::setenv("GOOGLE_APPLICATION_CREDENTIALS", (dir_.path() + "/missing.json").c_str(), 1);
  // A named file that does not exist is an error, whereas a missing well-known file just sends the
  // search onward.
  EXPECT_FALSE(FindDefaultCredentials(kCloudPlatformScope, {.clock = &clock_}).ok());
}

}  // namespace
}  // namespace unicorv::client::plugin::pkg::client::auth::gcp
