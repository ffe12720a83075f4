/*
 * Runs the Google providers against a loopback server that plays the metadata service, the token
 * endpoint, a credential file host and, in one case, a proxy. A test fills the map of answers,
 * builds Settings that point at the server, then calls Enabled and Provide and checks the entries,
 * the recorded requests or the log. The providers are mostly made directly, without caches, so a
 * changed answer shows at the next call. The stop and registration cases go through Register, and
 * the stop case uses a fake clock to hold the back-off still.
 */
#include "pkg/credentialprovider/gcp/gcp.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/http/test_util.h"
#include "base/strings/url.h"
#include "base/testing/log_capture.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"

namespace unicorv::pkg::credentialprovider::gcp {
namespace {

namespace bt = ::unicorv::base::http::testing;

// A loopback stand-in for the instance metadata server and a token endpoint.
struct FakeMetadata {
  FakeMetadata()
      : srv([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
          // Held for the whole handler, since requests are served while the test thread reads the
          // same members.
          std::lock_guard<std::mutex> l(mu);
          // The query is part of the key, so the scopes answer has to be filed under
          // "default/scopes?alt=json".
          std::string key = r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
          // Recorded before any check, so a request that is refused or finds no answer still
          // counts as asked.
          asked.push_back(key);
          if (r.path == "/token") {
            token_form = r.msg.body();
            (void)w.Send(bt::Text(200, token_answer));
            return;
          }
          // The header is demanded on metadata paths only; "/cfg" is fetched without it.
          if (r.path.rfind("/computeMetadata/", 0) == 0 && r.msg["Metadata-Flavor"] != "Google") {
            (void)w.Send(bt::Text(403, "flavor"));
            return;
          }
          auto it = answers.find(key);
          (void)w.Send(it == answers.end() ? bt::Text(404, "") : bt::Text(200, it->second));
        }) {}
  bool Asked(const std::string& key) {
    std::lock_guard<std::mutex> l(mu);
    return std::find(asked.begin(), asked.end(), key) != asked.end();
  }
  std::mutex mu;
  std::map<std::string, std::string> answers;
  std::vector<std::string> asked;
  std::string token_form;
  std::string token_answer = R"({"access_token":"jwt-token","expires_in":3600})";
  // Declared last because its handler uses the members above: it is built after them and destroyed
  // before them.
  bt::TestServer srv;
};

const std::string kAccounts = "/computeMetadata/v1/instance/service-accounts/";

// The product name file does not exist, so it is the given address alone that makes the metadata
// providers reachable.
Settings Given(const FakeMetadata& m, const base::testing::TempDir& dir) {
  Settings s;
  s.metadata_url = "http://" + m.srv.addr;
  s.product_name_file = dir.path() + "/product_name";  // absent
  return s;
}

TEST(GCPProviderTest, AwayFromTheCloudNothingIsEnabledAndNothingIsAsked) {
  base::testing::TempDir dir;
  // A real product name from another kind of machine: the file is readable, but lacks "Google".
  std::ofstream(dir.path() + "/product_name") << "Standard PC (Q35 + ICH9, 2009)\n";
  Settings s;
  s.product_name_file = dir.path() + "/product_name";
  EXPECT_FALSE(OnGCEVM(s.product_name_file));
  EXPECT_FALSE(OnGCEVM(dir.path() + "/missing"));
  // Each would have to reach the default metadata address to say yes.
  EXPECT_FALSE(NewDockerConfigKeyProvider(s)->Enabled());
  EXPECT_FALSE(NewDockerConfigUrlKeyProvider(s)->Enabled());
  // This form of the check has no stop, so a machine wrongly taken for a Google one would keep it
  // retrying, not merely fail the expectation.
  EXPECT_FALSE(NewContainerRegistryProvider(s)->Enabled());
  EXPECT_FALSE(NewJwtProvider(s)->Enabled());  // no key file named

  std::ofstream(dir.path() + "/google") << "Google Compute Engine\n";
  EXPECT_TRUE(OnGCEVM(dir.path() + "/google"));
}

TEST(GCPProviderTest, AttributeProviders) {
  FakeMetadata m;
  ASSERT_TRUE(m.srv.error.ok());
  base::testing::TempDir dir;
  Settings s = Given(m, dir);
  m.answers["/computeMetadata/v1/instance/attributes/google-dockercfg"] = R"({"gcr.io":{"username":"attr"}})";
  m.answers["/cfg"] = R"({"gcr.io":{"username":"from-url"}})";
  m.answers["/computeMetadata/v1/instance/attributes/google-dockercfg-url"] = "http://" + m.srv.addr + "/cfg";

  auto key = NewDockerConfigKeyProvider(s);
  ASSERT_TRUE(key->Enabled());
  EXPECT_EQ(key->Provide().at("gcr.io").Username, "attr");
  auto url = NewDockerConfigUrlKeyProvider(s);
  EXPECT_EQ(url->Provide().at("gcr.io").Username, "from-url");
  // The same provider object sees the new attribute because nothing is cached. The "ftp" address
  // is refused by its prefix and gives an empty config.
  m.answers["/computeMetadata/v1/instance/attributes/google-dockercfg-url"] = "ftp://" + m.srv.addr + "/cfg";
  EXPECT_TRUE(url->Provide().empty());
}

// A metadata server named by a host name is asked through the proxy the
// environment names; here the loopback fake is that proxy and answers for it.
TEST(GCPProviderTest, MetadataRequestsGoThroughTheEnvironmentsProxy) {
  FakeMetadata proxy;
  ASSERT_TRUE(proxy.srv.error.ok());
  base::testing::TempDir dir;
  Settings s = Given(proxy, dir);
  // The top-level domain "invalid" is reserved and does not resolve, so an answer can come only by
  // way of the proxy.
  s.metadata_url = "http://metadata.invalid";
  // The environment is arranged before the provider is made, because its client takes the proxy
  // options at construction. The other three variables are overridden so that the settings of the
  // machine running the test cannot change the route.
  base::testing::ScopedEnv http_proxy("HTTP_PROXY", ("http://" + proxy.srv.addr).c_str());
  base::testing::ScopedEnv lower("http_proxy", nullptr);
  base::testing::ScopedEnv no_proxy("NO_PROXY", nullptr);
  base::testing::ScopedEnv no_proxy_lower("no_proxy", nullptr);
  proxy.answers["/computeMetadata/v1/instance/attributes/google-dockercfg"] = R"({"gcr.io":{"username":"proxied"}})";
  auto key = NewDockerConfigKeyProvider(s);
  ASSERT_TRUE(key->Enabled());
  EXPECT_EQ(key->Provide().at("gcr.io").Username, "proxied");
}

TEST(GCPProviderTest, ContainerRegistryNeedsTheDefaultAccountWithAStorageScope) {
  FakeMetadata m;
  ASSERT_TRUE(m.srv.error.ok());
  base::testing::TempDir dir;
  Settings s = Given(m, dir);
  m.answers[kAccounts] = "other/\n";
  EXPECT_FALSE(NewContainerRegistryProvider(s)->Enabled());
  // Without a "default/" line the check ends after the account list, and the scopes are never
  // requested.
  EXPECT_FALSE(m.Asked(kAccounts + "default/scopes?alt=json"));

  m.answers[kAccounts] = "default/\nother/\n";
  // The default account now exists, but a compute scope matches neither accepted prefix.
  m.answers[kAccounts + "default/scopes?alt=json"] = R"(["https://www.googleapis.com/auth/compute"])";
  EXPECT_FALSE(NewContainerRegistryProvider(s)->Enabled());
  m.answers[kAccounts + "default/scopes?alt=json"] =
      R"(["https://www.googleapis.com/auth/compute","https://www.googleapis.com/auth/devstorage.read_only"])";
  auto p = NewContainerRegistryProvider(s);
  ASSERT_TRUE(p->Enabled());

  m.answers[kAccounts + "default/token"] = R"({"access_token":"tok","expires_in":100})";
  m.answers[kAccounts + "default/email"] = "sa@example.iam";
  auto cfg = p->Provide();
  ASSERT_EQ(cfg.size(), RegistryKeys().size());
  for (const auto& k : RegistryKeys()) {
    // Compares the whole entry, so the fixed user name and the email are checked along with the
    // token, under each key.
    EXPECT_EQ(cfg.at(k), (DockerConfigEntry{"_token", "tok", "sa@example.iam", nullptr})) << k;
  }
  // With the email gone that request gets a 404, and the token alone is not handed out.
  m.answers.erase(kAccounts + "default/email");
  EXPECT_TRUE(p->Provide().empty());
}

TEST(GCPProviderTest, ScopesThatAreNotAListOfStringsDisableTheTokenProvider) {
  FakeMetadata m;
  ASSERT_TRUE(m.srv.error.ok());
  base::testing::TempDir dir;
  Settings s = Given(m, dir);
  m.answers[kAccounts] = "default/\n";
  // The quotes are part of the string, so the cases can paste it into a list as a JSON element.
  const std::string storage = "\"https://www.googleapis.com/auth/devstorage.read_only\"";
  struct Case {
    std::string scopes;
    bool enabled;
  } cases[] = {
      {"[" + storage + "]", true},
      // A storage scope beside an element of another kind: the list as a
      // whole does not parse.
      {"[" + storage + ", 1]", false},
      {"[null, " + storage + "]", false},
      {"{\"scopes\": [" + storage + "]}", false},
      {"[" + storage, false},
  };
  for (const auto& c : cases) {
    // Each case is a 200 answer, so the back-off returns at the first try and the parse alone
    // decides. A missing answer would be retried without end, as Enabled has no stop.
    m.answers[kAccounts + "default/scopes?alt=json"] = c.scopes;
    EXPECT_EQ(NewContainerRegistryProvider(s)->Enabled(), c.enabled) << c.scopes;
  }
}

// A metadata server that never answers the service account list holds the
// keyring's construction only until the builder's stop: the token provider
// is then left out. The back-off runs on a fake clock that never moves, so
// only the stop can end the pause.
TEST(GCPProviderTest, TheTokenProvidersCheckEndsWithTheStop) {
  FakeMetadata m;  // no answers: every try is a 404
  ASSERT_TRUE(m.srv.error.ok());
  base::testing::TempDir dir;
  base::clock::FakeClock clock;
  Settings s = Given(m, dir);
  s.clock = &clock;
  ProviderRegistry reg;
  ASSERT_TRUE(Register(reg, s).ok());

  std::stop_source stopped;
  // Requested before the keyring is built, so the back-off loop is left before its first request.
  stopped.request_stop();
  // The keyring is still built; a provider whose check was stopped is left out and does not fail
  // the construction.
  ASSERT_NE(reg.NewDockerKeyring(stopped.get_token()), nullptr);
  EXPECT_FALSE(m.Asked(kAccounts)) << "a stopped check sends nothing";

  auto p = NewContainerRegistryProvider(s);
  std::stop_source stop;
  // Starts empty, so the comparison below tells "returned false" from "never returned".
  std::optional<bool> enabled;
  // The thread refers to locals, so it must be joined before they go. Until then the checks are
  // EXPECT: a failing ASSERT would return with the thread still joinable, and its destructor would
  // end the process.
  std::thread check([&] { enabled = p->EnabledUntil(stop.get_token()); });
  clock.BlockUntilWaiters(1);  // the first try failed; the check pauses
  EXPECT_TRUE(m.Asked(kAccounts));
  stop.request_stop();
  check.join();
  EXPECT_EQ(enabled, std::optional<bool>(false));
  // The stop came during the pause after the account list failed, so the check never got as far as
  // the scopes.
  EXPECT_FALSE(m.Asked(kAccounts + "default/scopes?alt=json"));
}

// Makes a fresh key on each call, so no private key has to be kept with the tests. The null cipher
// leaves the PEM unencrypted.
std::string RsaKeyPem() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the buffer owned by the BIO and is not NUL-terminated, so it is copied by
  // length before BIO_free.
  std::string pem(data, n);
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// Escapes line breaks only. That is enough for PEM text, but a quote or backslash in the input
// would yield broken JSON.
std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + "\"";
}

TEST(GCPProviderTest, KeyFileProviderExchangesASignedAssertion) {
  FakeMetadata m;
  ASSERT_TRUE(m.srv.error.ok());
  base::testing::TempDir dir;
  Settings s = Given(m, dir);
  s.json_key_path = dir.path() + "/key.json";
  // token_uri points at the fake server, so the exchange stays on the loopback interface. The
  // temporary stream is closed by the end of the statement, before Enabled reads the file.
  std::ofstream(s.json_key_path) << "{\"private_key\":" << JsonText(RsaKeyPem())
                                 << ",\"client_email\":\"sa@example.iam\",\"token_uri\":\"http://" << m.srv.addr
                                 << "/token\"}";
  auto p = NewJwtProvider(s);
  // More than a check: this call loads the key that Provide signs with.
  ASSERT_TRUE(p->Enabled());
  auto cfg = p->Provide();
  ASSERT_EQ(cfg.size(), 3u);
  EXPECT_EQ(cfg.at("gcr.io"), (DockerConfigEntry{"_token", "jwt-token", "sa@example.iam", nullptr}));
  {
    // token_form is written by the server's handler under the same lock.
    std::lock_guard<std::mutex> l(m.mu);
    // The grant type is form-encoded, with each ':' as %3A, and must be the first field.
    EXPECT_EQ(m.token_form.rfind("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=", 0), 0u)
        << m.token_form;
    // 10 is the length of "assertion=", so the substring starts at the assertion itself.
    std::string assertion = m.token_form.substr(m.token_form.find("assertion=") + 10);
    // A compact signed JWT has three parts, header, claims and signature, and so two dots.
    EXPECT_EQ(std::count(assertion.begin(), assertion.end(), '.'), 2);
  }

  // The JSON is well formed, so it is the key text "nope" that has to be refused, and already by
  // Enabled.
  std::ofstream(dir.path() + "/bad.json") << R"({"private_key":"nope","client_email":"x"})";
  s.json_key_path = dir.path() + "/bad.json";
  EXPECT_FALSE(NewJwtProvider(s)->Enabled());
  // A token address of another type is no key, rather than the default one.
  std::ofstream(dir.path() + "/odd.json") << "{\"private_key\":" << JsonText(RsaKeyPem())
                                          << R"(,"client_email":"sa@example.iam","token_uri":7})";
  s.json_key_path = dir.path() + "/odd.json";
  EXPECT_FALSE(NewJwtProvider(s)->Enabled());

  // A token answer with a member of another type hands out nothing.
  s.json_key_path = dir.path() + "/key.json";
  // An empty line stands for an exchange that succeeds but yields an empty token, which is logged
  // with a different message.
  struct Case {
    std::string answer, line;
  } cases[] = {
      {R"({"access_token":"jwt-token","expires_in":"0"})", "the token answer's \"expires_in\" is not a number"},
      {R"({"access_token":["jwt-token"],"expires_in":3600})", "the token answer's \"access_token\" is not text"},
      {R"({"access_token":"jwt-token","expires_in":0})", ""},  // expired: an invalid token
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    {
      std::lock_guard<std::mutex> l(m.mu);
      m.token_answer = c.answer;
    }
    // A new capture for each case, so a line logged by an earlier one cannot satisfy this check.
    base::testing::LogCapture log;
    auto p = NewJwtProvider(s);
    ASSERT_TRUE(p->Enabled());
    EXPECT_TRUE(p->Provide().empty());
    const std::string want = c.line.empty() ? "got an invalid token for json key " + s.json_key_path
                                            : "while exchanging json key " + s.json_key_path + " for access token " + c.line;
    EXPECT_TRUE(log.Has(want)) << want;
  }
}

TEST(GCPProviderTest, RegistersFourProvidersOnce) {
  ProviderRegistry reg;
  Settings s;
  ASSERT_TRUE(Register(reg, s).ok());
  // The names come back in sorted order, not in order of registration, where "google-jwt-key" is
  // first.
  EXPECT_EQ(reg.Names(), (std::vector<std::string>{"google-container-registry", "google-dockercfg",
                                                    "google-dockercfg-url", "google-jwt-key"}));
  // The second call already fails on its first name, "google-jwt-key".
  EXPECT_TRUE(base::Is(Register(reg, s), kErrProviderRegisteredTwice));
}

}  // namespace
}  // namespace unicorv::pkg::credentialprovider::gcp
