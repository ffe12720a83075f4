/*
 * Runs the provider end to end against local HTTP servers: a configuration file is written to a
 * temporary directory, Enabled signs in, and Provide lists the registries and returns the map
 * under test. FakeAzure plays both the token endpoint and the resource manager, and records what
 * it was sent. SignIn adds a separate sign-in service for managed identities and client
 * certificates, which leaves the listing to FakeAzure. The tests call Enabled before Provide,
 * because that is where the first token is fetched, then compare counters, headers and log lines.
 * What the handler recorded is read under FakeAzure's mutex.
 */
#include "pkg/credentialprovider/azure/azure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "base/http/test_util.h"
#include "base/strings/url.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "pkg/cloudprovider/fakecloud/pki.h"
#include "pkg/cloudprovider/providers/azure/fake/fake.h"

namespace unicorv::pkg::credentialprovider::azure {
namespace {

namespace bt = ::unicorv::base::http::testing;
namespace cloud_fake = ::unicorv::pkg::cloudprovider::azure::fake;
using ::testing::Contains;
using ::testing::StartsWith;

// One handler serves three paths: the token request of tenant-1, the first listing page of sub-1
// and the second page. Any other path gets a 404, which the managed identity case below uses as
// its failure.
struct FakeAzure {
  FakeAzure()
      : srv([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
          // Held for the whole request, so a test that takes the lock sees the counters and the
          // recorded strings of complete requests.
          std::lock_guard<std::mutex> l(mu);
          if (r.path == "/tenant-1/oauth2/token") {
            // Counted before the secret is checked, so a refused sign-in counts as well.
            ++tokens;
            form = r.msg.body();
            base::strings::QueryValues v;
            (void)base::strings::ParseQuery(form, v);
            // The whole value list is compared: a form without client_secret gives an empty list
            // and is refused, and so is one that repeats the field.
            if (v["client_secret"] != std::vector<std::string>{"s3cret"}) {
              (void)w.Send(bt::Text(401, R"({"error":"invalid_client"})"));
              return;
            }
            (void)w.Send(bt::Text(200, R"({"access_token":"arm-token","expires_in":"3600"})"));
            return;
          }
          // Two pages; the first names the second.
          if (r.path == "/subscriptions/sub-1/providers/Microsoft.ContainerRegistry/registries") {
            // Recorded for the first page only; a request for /page-2 leaves the value as it was.
            bearer = std::string(r.msg[base::http::bh::field::authorization]);
            ++pages;
            // The replacement page still counts in pages, but brings only the next link it carries
            // itself.
            if (!first_page.empty()) {
              (void)w.Send(bt::Text(200, first_page));
              return;
            }
            (void)w.Send(bt::Text(200, R"({"value":[{"properties":{"loginServer":"one.azurecr.io"}},
                                                   {"properties":{"loginServer":"two.azurecr.io"}}],
                                          "nextLink":")" + next + R"("})"));
            return;
          }
          if (r.path == "/page-2") {
            ++pages;
            (void)w.Send(bt::Text(200, R"({"value":[{"properties":{"loginServer":"three.azurecr.io"}}]})"));
            return;
          }
          (void)w.Send(bt::Text(404, ""));
        }) {}
  std::mutex mu;
  int tokens = 0, pages = 0;
  std::string form, bearer;
  std::string first_page;  // in place of the two-page listing when set
  // Declared after the state its handler uses, so that state is constructed before the server and
  // destroyed after it.
  bt::TestServer srv;
  // Needs srv.addr and so must stay below srv, as members are initialised in the order of
  // declaration.
  std::string next = "http://" + srv.addr + "/page-2?api-version=2017-10-01";
};

// Writes a complete client secret configuration that matches what FakeAzure accepts. The file
// names the public cloud, and the two endpoint overrides are what send the requests to the fake
// instead. The file lives in dir, which must stay alive while a provider may still read it.
Settings SettingsFor(const FakeAzure& fake, const base::testing::TempDir& dir) {
  Settings s;
  s.config_file = dir.path() + "/azure.yaml";
  std::ofstream(s.config_file) << "cloud: AzurePublicCloud\ntenantId: tenant-1\nsubscriptionId: sub-1\n"
                                  "aadClientId: client-1\naadClientSecret: s3cret\n";
  s.active_directory_endpoint = "http://" + fake.srv.addr;
  s.resource_manager_endpoint = "http://" + fake.srv.addr + "/";
  return s;
}

// Each refusal says why in the log, and none asks Azure for a token.
TEST(AzureProviderTest, DisabledWithoutAUsableConfiguration) {
  FakeAzure fake;
  base::testing::TempDir dir;
  const std::string file = dir.path() + "/given.yaml";
  // Expected in each case where the file is missing or does not parse; the missing credentials
  // case fails later and has a line of its own.
  const std::string not_loaded = "Failed to load config from file: " + file;
  struct Case {
    const char* what;
    std::optional<std::string> text;  // none: no file
    std::vector<std::string> line_starts;
  } cases[] = {
      {"no file", std::nullopt, {not_loaded}},
      {"no YAML", "{ not: [ closed",
       {"Failed to load azure credential file: error parsing the Azure cloud configuration: ", not_loaded}},
      {"unknown cloud", R"({"cloud":"Elsewhere","tenantId":"t","aadClientId":"c","aadClientSecret":"s"})",
       {"Failed to load azure credential file: unknown Azure cloud environment \"Elsewhere\"",
        not_loaded}},
      {"a value of the wrong type", "aadClientSecret: s\ncloudProviderBackoff: maybe\n",
       {"Failed to load azure credential file: error parsing the Azure cloud configuration: ", not_loaded}},
      // A certificate needs its password; a secret or a managed identity
      // would do instead.
      {"no credentials", "tenantId: tenant-1\nsubscriptionId: sub-1\naadClientId: client-1\n"
                         "aadClientCertPath: /nowhere/client.p12\n",
       {"Failed to create service principal token: No credentials provided for AAD application client-1"}},
  };
  for (const auto& c : cases) {
    // The cases share one path, so the text of the case before must go; otherwise a case without
    // text would find a file.
    std::filesystem::remove(file);
    if (c.text) std::ofstream(file) << *c.text;
    // SettingsFor also writes a valid azure.yaml to the same directory. The next line points the
    // option at given.yaml, so only the text of the case counts.
    Settings s = SettingsFor(fake, dir);
    s.config_file = file;
    base::testing::LogCapture log;
    EXPECT_FALSE(NewAcrProvider(s)->Enabled()) << c.what;
    // Only the start of a line is compared, which leaves the parser's own wording after the prefix
    // free to change.
    for (const auto& line : c.line_starts) EXPECT_THAT(log.Lines(), Contains(StartsWith(line))) << c.what;
  }
  EXPECT_FALSE(NewAcrProvider(Settings{})->Enabled()) << "no option";
  std::lock_guard<std::mutex> l(fake.mu);
  EXPECT_EQ(fake.tokens, 0);
}

TEST(AzureProviderTest, ThePrincipalIsFiledUnderEveryRegistryOfTheSubscription) {
  FakeAzure fake;
  ASSERT_TRUE(fake.srv.error.ok());
  base::testing::TempDir dir;
  auto p = NewAcrProvider(SettingsFor(fake, dir));
  ASSERT_TRUE(p->Enabled());
  {
    std::lock_guard<std::mutex> l(fake.mu);
    EXPECT_EQ(fake.tokens, 1);  // signed in when enabled
  }
  auto cfg = p->Provide();
  // The first page lists one and two, and the page it links to lists three: 2 + 1 = 3 entries.
  ASSERT_EQ(cfg.size(), 3u);  // both pages
  EXPECT_EQ(cfg.at("three.azurecr.io").Username, "client-1");
  EXPECT_EQ(cfg.at("one.azurecr.io").Username, "client-1");
  EXPECT_EQ(cfg.at("two.azurecr.io").Password, "s3cret");
  // A second listing, well within the 3600 seconds the fake grants the token, so it must not sign
  // in again.
  p->Provide();
  std::lock_guard<std::mutex> l(fake.mu);
  EXPECT_EQ(fake.tokens, 1);  // the token is kept until it expires
  EXPECT_EQ(fake.bearer, "Bearer arm-token");
  EXPECT_NE(fake.form.find("grant_type=client_credentials"), std::string::npos);
  EXPECT_NE(fake.form.find("client_id=client-1"), std::string::npos);
  // The form is URL-encoded, hence the escaped comparison. The token is requested for the public
  // cloud's resource although the resource manager endpoint is overridden: the override changes
  // where requests go, not what the token is for.
  EXPECT_NE(fake.form.find("resource=" + base::strings::QueryEscape("https://management.core.windows.net/")),
            std::string::npos);
}

// The machine's managed identity and a client certificate sign in as the
// cloud provider does (no secret sent, none filed): the listing carries the
// token the identity or the certificate got.
struct SignIn {
  SignIn() {
    // The order matters: the sign-in fake is started from *pki, and the certificate can be trusted
    // only once that fake exists.
    pki = std::move(*cloudprovider::fakecloud::Pki::New());
    aad = std::move(*cloud_fake::FakeAzure::Start(*pki));
    cert_file = dir.path() + "/client.p12";
    std::string der;
    // Yields two things: the bundle protected with the password "pw", which goes to the file in
    // binary mode, and the certificate in der, which the next line registers as trusted.
    std::ofstream(cert_file, std::ios::binary) << cloud_fake::MakePkcs12(true, "pw", &der);
    aad->TrustClientCertificate(der);
  }
  // The configuration file with `credentials` and the endpoints of the
  // fakes (the metadata service `metadata`, else the sign-in fake's); the
  // registries are listed by `registries`.
  Settings With(const FakeAzure& registries, const std::string& credentials, const std::string& metadata = "") {
    Settings s;
    s.config_file = dir.path() + "/azure.yaml";
    // Every call rewrites the same file, so the Settings of an earlier call then name the new
    // contents. The credentials come last and must be whole YAML lines.
    std::ofstream(s.config_file) << "tenantId: tenant\nsubscriptionId: sub-1\naadClientId: " << cloud_fake::kClientID
                                 << "\nactiveDirectoryEndpoint: " << aad->Url()
                                 << "\ninstanceMetadataURL: " << (metadata.empty() ? aad->Url() : metadata)
                                 << "\ncaFile: " << pki->ca_file << "\n"
                                 << credentials;
    // Only the resource manager is overridden here; the sign-in endpoint is left to the file, so
    // the two servers stay apart.
    s.resource_manager_endpoint = "http://" + registries.srv.addr + "/";
    return s;
  }
  base::testing::TempDir dir;
  // Declared before aad and therefore destroyed after it.
  std::unique_ptr<cloudprovider::fakecloud::Pki> pki;
  std::unique_ptr<cloud_fake::FakeAzure> aad;
  std::string cert_file;
};

TEST(AzureProviderTest, AManagedIdentityOrAClientCertificateSignsIn) {
  SignIn in;
  struct Case {
    const char* what;
    std::string credentials;
    // How many metadata service tokens the case should add.
    size_t identity_tokens;
  } cases[] = {
      // The identity wins over a secret, which is not what gets the token.
      {"managed identity", "useManagedIdentityExtension: true\naadClientSecret: not-the-secret\n", 1},
      {"client certificate", "aadClientCertPath: " + in.cert_file + "\naadClientCertPassword: pw\n", 0},
  };
  for (const auto& c : cases) {
    FakeAzure registries;
    // Both cases share one sign-in fake, so the growth is compared and not the total: the
    // certificate case starts at 1 and must stay there, 1 - 1 = 0.
    const size_t before = in.aad->IdentityResources().size();
    auto p = NewAcrProvider(in.With(registries, c.credentials));
    ASSERT_TRUE(p->Enabled()) << c.what;
    EXPECT_EQ(in.aad->IdentityResources().size() - before, c.identity_tokens) << c.what;
    auto cfg = p->Provide();
    ASSERT_EQ(cfg.size(), 3u) << c.what;
    EXPECT_EQ(cfg.at("one.azurecr.io").Username, cloud_fake::kClientID) << c.what;
    std::lock_guard<std::mutex> l(registries.mu);
    // This token comes from the sign-in fake; the registries' fake would have issued "arm-token".
    // Together with the zero token count below, it shows which server signed the provider in.
    EXPECT_EQ(registries.bearer, "Bearer fake-arm-token") << c.what;
    EXPECT_EQ(registries.tokens, 0) << c.what;
  }
  // One element for both cases together: the identity's request, made for the resource manager.
  EXPECT_EQ(in.aad->IdentityResources(), std::vector<std::string>{"https://management.core.windows.net/"});
}

// A sign-in that fails disables the provider when it is asked, with the
// reason, and nothing is listed.
TEST(AzureProviderTest, AFailedSignInDisablesAtOnce) {
  SignIn in;
  FakeAzure registries;
  const std::string no_token = "Failed to create service principal token: ";
  struct Case {
    const char* what;
    std::string credentials;
    // Start of the expected log line, whose last part tells a refusal by the service from a
    // failure to decode the bundle.
    std::string line;
    // Left out by the first three cases and so empty, which makes With fall back to the sign-in
    // fake.
    std::string metadata;
  } cases[] = {
      {"a certificate the service does not trust",
       "aadClientCertPath: " + in.cert_file + "\naadClientCertPassword: pw\n",
       no_token + "azure: token request: HTTP 401"},
      {"the certificate's wrong password", "aadClientCertPath: " + in.cert_file + "\naadClientCertPassword: nope\n",
       no_token + "decoding the client certificate: decoding the PKCS#12 client certificate: "},
      {"a secret the service does not know", "aadClientSecret: wrong\n", no_token + "azure: token request: HTTP 401"},
      // The registries' fake has no metadata service: its 404 is the failure.
      {"no managed identity", "useManagedIdentityExtension: true\n", no_token + "azure: token request: HTTP 404",
       "http://" + registries.srv.addr},
  };
  // SignIn's constructor trusted the certificate, so without this the first case would sign in
  // successfully.
  in.aad->TrustClientCertificate("");  // no certificate is trusted now
  for (const auto& c : cases) {
    base::testing::LogCapture log;
    EXPECT_FALSE(NewAcrProvider(in.With(registries, c.credentials, c.metadata))->Enabled()) << c.what;
    EXPECT_THAT(log.Lines(), Contains(StartsWith(c.line))) << c.what;
  }
  std::lock_guard<std::mutex> l(registries.mu);
  // The fake is shared by all the cases, so a single listing in one of them would show here.
  EXPECT_EQ(registries.pages, 0);
}

// The token goes only to the resource manager: a next page elsewhere is
// not followed, and the first page's registries stay.
TEST(AzureProviderTest, ANextLinkElsewhereIsNotFollowed) {
  FakeAzure fake;
  ASSERT_TRUE(fake.srv.error.ok());
  // Any request that arrives here fails the test, whatever its path.
  bt::TestServer other([](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    ADD_FAILURE() << "the token reached another server";
    (void)w.Send(bt::Text(500, ""));
  });
  fake.next = "http://" + other.addr + "/page-2";
  base::testing::TempDir dir;
  auto p = NewAcrProvider(SettingsFor(fake, dir));
  ASSERT_TRUE(p->Enabled());
  // The two registries of the first page; three.azurecr.io is on neither server's first page and
  // must not appear.
  EXPECT_EQ(p->Provide().size(), 2u);
  // A link back to the same page ends the listing too.
  {
    // The server has already answered requests by now, so its state is changed under the lock.
    std::lock_guard<std::mutex> l(fake.mu);
    fake.next = "http://" + fake.srv.addr + "/subscriptions/sub-1/providers/Microsoft.ContainerRegistry/"
                "registries?api-version=2017-10-01";
    // Restarts the count, so that the check at the end covers only the listing that links to
    // itself.
    fake.pages = 0;
  }
  EXPECT_EQ(NewAcrProvider(SettingsFor(fake, dir))->Enabled(), true);
  auto again = NewAcrProvider(SettingsFor(fake, dir));
  ASSERT_TRUE(again->Enabled());
  EXPECT_EQ(again->Provide().size(), 2u);
  std::lock_guard<std::mutex> l(fake.mu);
  // Two providers were enabled and one listed: signing in fetches no page, and the link back was
  // not requested even once.
  EXPECT_EQ(fake.pages, 1);
}

// A listing page with a member of another type than the API's is refused
// whole, as a typed decoder would; null members are absent.
TEST(AzureProviderTest, AListingWithAMemberOfTheWrongTypeGivesNoRegistries) {
  // A valid registry stands in front of each bad member, so an empty result shows that the whole
  // page was dropped and not just the bad item.
  const std::string one = R"({"properties":{"loginServer":"one.azurecr.io"}})";
  struct Case {
    std::string page;
    std::vector<std::string> servers;
  } cases[] = {
      {R"({"value":[)" + one + "]}", {"one.azurecr.io"}},
      {R"({"value":[)" + one + R"(,{"properties":{"loginServer":7}}]})", {}},
      {R"({"value":[)" + one + R"(,{"properties":"two.azurecr.io"}]})", {}},
      {R"({"value":[)" + one + R"(,"two.azurecr.io"]})", {}},
      {R"({"value":{"properties":{"loginServer":"one.azurecr.io"}}})", {}},
      {R"({"value":[)" + one + R"(],"nextLink":5})", {}},
      {R"({"value":[{"properties":{"loginServer":null}},{"properties":null},null,)" + one + R"(],"nextLink":null})",
       {"one.azurecr.io"}},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps the pages and tokens of one case out of the next.
    FakeAzure fake;
    ASSERT_TRUE(fake.srv.error.ok());
    fake.first_page = c.page;
    base::testing::TempDir dir;
    auto p = NewAcrProvider(SettingsFor(fake, dir));
    // Holds for the malformed pages too, since the listing is not read until Provide.
    ASSERT_TRUE(p->Enabled());
    std::vector<std::string> got;
    // DockerConfig is an ordered map, so the keys arrive sorted and can be compared with a plain
    // list.
    for (const auto& [k, e] : p->Provide()) got.push_back(k);
    EXPECT_EQ(got, c.servers) << c.page;
  }
}

}  // namespace
}  // namespace unicorv::pkg::credentialprovider::azure
