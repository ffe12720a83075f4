/*
 * Runs the configuration resolver on small documents held in strings and checks the resulting
 * RestConfig, namespace or exact error text. Parse decodes a document and Direct wraps it with
 * overrides, so a typical test is one document, one set of overrides and a comparison. Further
 * tests call ParseTimeout, ValidateAuthInfo and the legacy auth-file loader directly. Those that
 * prompt replace the terminal with string streams and a password callback.
 */
#include "client/tools/clientcmd/client_config.h"

#include <gtest/gtest.h>

#include <sstream>

#include "client/tools/clientcmd/api/v1/codec.h"
#include "client/tools/clientcmd/test_dir.h"
#include "client/tools/clientcmd/validation.h"

namespace unicorv::client::tools::clientcmd {
namespace {

using testing::TestDir;

// Uses EXPECT and not ASSERT because ASSERT does a plain return, which a function with a result
// cannot hold. A failed decode is recorded and the test goes on with what c contains.
api::Config Parse(std::string_view doc) {
  api::Config c;
  base::Status s = api::v1::Decode(doc, &c);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return c;
}

// Passes an empty context name, so the document's current-context decides unless overridden; null
// access, so no persister is made; and no input stream, so nothing is ever asked.
DirectClientConfig Direct(std::string_view doc, ConfigOverrides overrides = {}) {
  return DirectClientConfig(Parse(doc), "", std::make_shared<ConfigOverrides>(std::move(overrides)), nullptr);
}

// One complete configuration: the https server lets the token and CA through the TLS test, and the
// CA data is the base64 form of the two bytes CA.
constexpr char kSecure[] = R"(
current-context: c
contexts: [{name: c, context: {cluster: k, user: u, namespace: ns1}}]
clusters: [{name: k, cluster: {server: "https://h:6443", certificate-authority-data: Q0E=}}]
users: [{name: u, user: {token: tok}}]
)";

TEST(DirectClientConfigTest, ResolvesChosenEntries) {
  auto direct = Direct(kSecure);
  auto rc = direct.ToRestConfig();
  ASSERT_TRUE(rc.ok()) << rc.status().ToString();
  EXPECT_EQ(rc->Host, "https://h:6443");
  EXPECT_EQ(rc->BearerToken, "tok");
  EXPECT_EQ(rc->CAData, "CA");
  auto ns = direct.Namespace();
  ASSERT_TRUE(ns.ok());
  EXPECT_EQ(ns->Namespace, "ns1");
  // The namespace comes from the file's context; Explicit is true only for an override.
  EXPECT_FALSE(ns->Explicit);
}

TEST(DirectClientConfigTest, OverridesWinAndNameEntries) {
  ConfigOverrides o;
  o.ClusterInfo.Server = "https://other";
  o.Context.Namespace = "mine";
  o.Timeout = "1m";
  auto direct = Direct(kSecure, o);
  auto rc = direct.ToRestConfig();
  ASSERT_TRUE(rc.ok());
  EXPECT_EQ(rc->Host, "https://other");
  EXPECT_EQ(rc->Timeout, std::chrono::minutes(1));
  auto ns = direct.Namespace();
  ASSERT_TRUE(ns.ok());
  EXPECT_EQ(ns->Namespace, "mine");
  EXPECT_TRUE(ns->Explicit);

  // Each case changes one field of an otherwise working setup. The first name fails in GetContext
  // although the user lookup runs before it, since that lookup turns the missing context into an
  // empty name. The timeout is parsed only after validation has passed.
  struct Case {
    ConfigOverrides o;
    std::string want;
  } missing[] = {
      {{.CurrentContext = "nope"}, "context \"nope\" does not exist"},
      {{.Context = {.Cluster = "nope"}}, "cluster \"nope\" does not exist"},
      {{.Context = {.AuthInfo = "nope"}}, "auth info \"nope\" does not exist"},
      {{.Timeout = "soon"},
       "Invalid timeout value. Timeout must be a single integer in seconds, or an integer followed by a "
       "corresponding time unit (e.g. 1s | 2m | 3h)"},
  };
  for (const auto& tc : missing) {
    EXPECT_EQ(Direct(kSecure, tc.o).ToRestConfig().status().message(), tc.want);
  }
}

TEST(DirectClientConfigTest, ServerAddressLosesQueryOnlyWithAPath) {
  // The second and third cases have no path beyond a slash and keep their query; the last has no
  // scheme and is returned as it is.
  struct Case {
    const char* server;
    const char* want;
  } cases[] = {
      {"https://h:1/api/x?a=b#f", "https://h:1/api/x"},
      {"https://h:1/?a=b", "https://h:1/?a=b"},
      {"https://h:1?a=b", "https://h:1?a=b"},
      {"h:1", "h:1"},
  };
  for (const auto& tc : cases) {
    ConfigOverrides o;
    o.ClusterInfo.Server = tc.server;
    auto rc = Direct("", o).ToRestConfig();
    ASSERT_TRUE(rc.ok()) << rc.status().ToString();
    EXPECT_EQ(rc->Host, tc.want);
  }
}

// The entry holds a token, a certificate and an auth provider, and the cluster a CA, so each has a
// chance to show up.
TEST(DirectClientConfigTest, PlainHttpCarriesNoCredentialsOrTrust) {
  auto rc = Direct(R"(
current-context: c
contexts: [{name: c, context: {cluster: k, user: u}}]
clusters: [{name: k, cluster: {server: "http://h:8080", certificate-authority-data: Q0E=}}]
users: [{name: u, user: {token: tok, client-certificate-data: QQ==, client-key-data: QQ==,
                          auth-provider: {name: oidc, config: {id-token: x}}}}]
)")
                .ToRestConfig();
  ASSERT_TRUE(rc.ok()) << rc.status().ToString();
  // Comparing whole records catches a stray value in a compared field besides Host, without a
  // separate check for each.
  RestConfig want;
  want.Host = "http://h:8080";
  EXPECT_EQ(*rc, want);
}

// An https host does reach UserIdentification, yet an empty user and cluster add nothing to the
// record.
TEST(DirectClientConfigTest, OnlyAServerOverrideAndNoFile) {
  ConfigOverrides o;
  o.ClusterInfo.Server = "https://h";
  auto rc = Direct("", o).ToRestConfig();
  ASSERT_TRUE(rc.ok());
  RestConfig want;
  want.Host = "https://h";
  EXPECT_EQ(*rc, want);
}

// ClusterInfo sets the insecure flag and no CA of its own, which is the condition for GetCluster
// to empty the file's CA.
TEST(DirectClientConfigTest, InsecureOverrideDropsTheFilesCA) {
  ConfigOverrides o;
  o.ClusterInfo.InsecureSkipTLSVerify = true;
  auto rc = Direct(R"(
current-context: c
contexts: [{name: c, context: {cluster: k}}]
clusters: [{name: k, cluster: {server: "https://h", certificate-authority: /etc/hosts}}]
)", o).ToRestConfig();
  ASSERT_TRUE(rc.ok()) << rc.status().ToString();
  EXPECT_TRUE(rc->Insecure);
  EXPECT_EQ(rc->CAFile, "");
  EXPECT_EQ(rc->CAData, "");
}

TEST(DirectClientConfigTest, TokenFileIsTrimmedAndHeaderBreaksRefused) {
  TestDir dir;
  std::string tok = dir.Write("tok", "abc\n");
  std::string doc = R"(
current-context: c
contexts: [{name: c, context: {cluster: k, user: u}}]
clusters: [{name: k, cluster: {server: "https://h"}}]
users: [{name: u, user: {tokenFile: ")" + tok + R"("}}]
)";
  auto rc = Direct(doc).ToRestConfig();
  ASSERT_TRUE(rc.ok()) << rc.status().ToString();
  EXPECT_EQ(rc->BearerToken, "abc");

  // Trimming takes only the ends, so the break in the middle remains. The document still names the
  // same path, and each new record reads the file afresh.
  dir.Write("tok", "abc\r\nX-Evil: 1\n");
  EXPECT_FALSE(Direct(doc).ToRestConfig().ok());
  std::filesystem::remove(tok);
  // A token file that cannot be read ends the resolution with the read's own code.
  EXPECT_TRUE(Direct(doc).ToRestConfig().status().code() == base::Code::kNotFound);

  ConfigOverrides o;
  o.AuthInfo.Impersonate = "bob\nX-Evil: 1";
  auto imp = Direct(kSecure, o).ToRestConfig();
  EXPECT_FALSE(imp.ok());
  EXPECT_EQ(imp.status().message().find("X-Evil"), std::string::npos);  // the value is not echoed
}

TEST(ParseTimeoutTest, Forms) {
  using namespace std::chrono;
  // The text -1 fails because only digits count as plain seconds and a duration needs a unit; -1s
  // has one and stays negative. 2m30s is 120 + 30 seconds. 10000000000 seconds would be 1e19 ns,
  // past the int64_t limit of about 9.22e18.
  struct Case {
    const char* text;
    bool ok;
    nanoseconds want;
  } cases[] = {
      {"0", true, 0s}, {"30", true, 30s}, {"+30", true, 30s}, {"1m", true, 1min}, {"-1", false, 0s},
      {"-1s", true, -1s}, {"2m30s", true, 150s}, {"1.5s", true, 1500ms}, {"word", false, 0s}, {"", false, 0s},
      // The largest whole seconds a span of nanoseconds holds, and past it.
      {"9223372036", true, 9223372036s}, {"9223372037", false, 0s}, {"10000000000", false, 0s},
  };
  for (const auto& tc : cases) {
    auto got = ParseTimeout(tc.text);
    EXPECT_EQ(got.ok(), tc.ok) << tc.text;
    if (got.ok() && tc.ok) EXPECT_EQ(*got, tc.want) << tc.text;
  }
}

// Validation: every finding at once, with its exact text.
TEST(ValidationTest, FindingsAndTheirTexts) {
  TestDir dir;
  std::string missing = dir.File("missing.pem");
  std::string cause = "open " + missing + ": No such file or directory";
  // A single finding is printed bare and several are joined by commas in brackets, user findings
  // before cluster ones. The empty document has one finding, the missing server, which
  // ConfirmUsable turns into the no-configuration error; a missing current context adds a second
  // finding, so that case keeps both texts. In the groups case the double space is where the empty
  // user name is printed.
  struct Case {
    const char* name;
    std::string doc;
    ConfigOverrides o;
    std::string want;
    // Whether IsEmptyConfig must recognise the status; true only for the empty document.
    bool empty;
  } cases[] = {
      {"nothing at all", "", {}, "invalid configuration: no configuration has been provided", true},
      {"a CA path but no server",
       "current-context: c\ncontexts: [{name: c, context: {cluster: k}}]\n"
       "clusters: [{name: k, cluster: {certificate-authority: /etc/hosts}}]\n",
       {}, "invalid configuration: no server found for cluster \"k\"", false},
      {"current context names a missing context", "current-context: gone\n", {},
       "invalid configuration: [context was not found for specified context: gone, cluster has no server defined]",
       false},
      {"override names a missing cluster", "", {.Context = {.Cluster = "nope"}},
       "invalid configuration: no server found for cluster \"nope\"", false},
      {"token and basic auth",
       "current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n"
       "clusters: [{name: k, cluster: {server: https://h}}]\n"
       "users: [{name: u, user: {token: t, username: nn}}]\n",
       {}, "invalid configuration: more than one authentication method found for u; found [token basicAuth], only one is allowed",
       false},
      {"certificate without key",
       "current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n"
       "clusters: [{name: k, cluster: {server: https://h}}]\n"
       "users: [{name: u, user: {client-certificate-data: QQ==}}]\n",
       {}, "invalid configuration: client-key-data or client-key must be specified for u to use the clientCert authentication method.",
       false},
      {"both forms and unreadable files",
       "current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n"
       "clusters: [{name: k, cluster: {server: https://h, certificate-authority: " + missing +
           ", certificate-authority-data: QQ==}}]\n"
           "users: [{name: u, user: {client-certificate: " + missing + ", client-certificate-data: QQ==, client-key: " +
           missing + ", client-key-data: QQ==}}]\n",
       {},
       "invalid configuration: [client-cert-data and client-cert are both specified for u. client-cert-data will override., "
       "client-key-data and client-key are both specified for u; client-key-data will override, "
       "unable to read client-cert " + missing + " for u due to " + cause + ", "
       "unable to read client-key " + missing + " for u due to " + cause + ", "
       "certificate-authority-data and certificate-authority are both specified for k. certificate-authority-data will override., "
       "unable to read certificate-authority " + missing + " for k due to " + cause + "]",
       false},
      {"groups without a user", "", {.AuthInfo = {.ImpersonateGroups = {"g"}}, .ClusterInfo = {.Server = "https://h"}},
       "invalid configuration: requesting groups or user-extra for  without impersonating a user", false},
      {"default cluster without server", "", {.ClusterInfo = {.InsecureSkipTLSVerify = true}},
       "invalid configuration: default cluster has no server defined", false},
  };
  for (const auto& tc : cases) {
    // Names the case in a failure message, since all cases share the checks below.
    SCOPED_TRACE(tc.name);
    auto direct = Direct(tc.doc, tc.o);
    base::Status s = direct.ConfirmUsable();
    EXPECT_EQ(s.message(), tc.want);
    EXPECT_EQ(IsEmptyConfig(s), tc.empty);
    // A cluster named by an override is looked up before validation.
    if (tc.o.Context.Cluster.empty()) EXPECT_EQ(direct.ToRestConfig().status().message(), tc.want);
  }
  EXPECT_TRUE(Direct(kSecure).ConfirmUsable().ok());
  EXPECT_TRUE(IsEmptyConfig(base::Status(kErrNoConfigurationProvided)));
  EXPECT_FALSE(IsEmptyConfig(base::OkStatus()));
}

// A client certificate works at the TLS layer beside the token, so the pair is accepted, unlike a
// token with basic auth in the table above.
TEST(ValidationTest, TokenWithCertificateIsOneMethod) {
  auto s = ValidateAuthInfo("u", {.ClientCertificateData = "c", .ClientKeyData = "k", .Token = "t"});
  EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace unicorv::client::tools::clientcmd

namespace unicorv::client::tools::clientcmd {
namespace {

// The user entry exists but is empty, so nothing identifies a user. The server must be https,
// because a plain HTTP host skips UserIdentification and would never prompt.
constexpr char kNobody[] =
    "current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n"
    "clusters: [{name: k, cluster: {server: \"https://h\"}}]\nusers: [{name: u, user: {}}]\n";

TEST(PromptTest, AsksOnceForAUserWithoutCredentials) {
  // Holds one line, so a second request for the name would meet the end of the stream and fail.
  std::istringstream in("alice\n");
  std::ostringstream out;
  int asked = 0;
  Interactive interactive{.in = &in, .out = &out, .password = [&]() -> base::Result<std::string> {
                            ++asked;
                            return std::string("s3cret");
                          }};
  DirectClientConfig direct(Parse(kNobody), "", nullptr, nullptr, interactive);
  auto rc = direct.ToRestConfig();
  ASSERT_TRUE(rc.ok()) << rc.status().ToString();
  EXPECT_EQ(rc->Username, "alice");
  EXPECT_EQ(rc->Password, "s3cret");
  // Both prompts run together, as the line break after a password is written by
  // ReadTerminalPassword, which the callback replaces.
  EXPECT_EQ(out.str(), "Please enter Username: Please enter Password: ");
  auto again = direct.ToRestConfig();  // remembered, not asked again
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Username, "alice");
  EXPECT_EQ(asked, 1);

  std::istringstream empty("");
  // The name is asked first and fails on the empty stream, so the terminal password reader, the
  // default here, is not reached.
  DirectClientConfig fails(Parse(kNobody), "", nullptr, nullptr, {.in = &empty, .out = &out});
  EXPECT_FALSE(fails.ToRestConfig().ok());
}

TEST(PromptTest, APasswordWithoutAUserNameIsStillAsked) {
  // The file's password identifies nobody: the user name is asked for, and
  // the file's password wins over the one typed.
  std::string doc = kNobody;
  doc.replace(doc.find("user: {}"), 8, "user: {password: from-file}");
  std::istringstream in("carol\n");
  std::ostringstream out;
  Interactive interactive{.in = &in, .out = &out, .password = []() -> base::Result<std::string> {
                            return std::string("typed");
                          }};
  DirectClientConfig direct(Parse(doc), "", nullptr, nullptr, interactive);
  auto rc = direct.ToRestConfig();
  ASSERT_TRUE(rc.ok()) << rc.status().ToString();
  EXPECT_EQ(out.str(), "Please enter Username: Please enter Password: ");
  EXPECT_EQ(rc->Username, "carol");
  EXPECT_EQ(rc->Password, "from-file");

  // Not interactive: both fields as the file has them, nothing asked.
  DirectClientConfig plain(Parse(doc), "", nullptr, nullptr);
  auto quiet = plain.ToRestConfig();
  ASSERT_TRUE(quiet.ok()) << quiet.status().ToString();
  EXPECT_EQ(quiet->Username, "");
  EXPECT_EQ(quiet->Password, "from-file");
}

TEST(PromptTest, LegacyAuthFileWrittenOnceThenRead) {
  TestDir dir;
  std::string path = dir.File("auth");
  std::istringstream in("bob\n");
  std::ostringstream out;
  PromptingAuthLoader loader(&in, &out, []() -> base::Result<std::string> { return std::string("pw"); });
  base::Status write_error;
  auto info = loader.LoadAuth(path, &write_error);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(write_error.ok());
  EXPECT_EQ(TestDir::Mode(path), 0600);
  auto back = auth::LoadFromFile(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->User, "bob");
  EXPECT_EQ(back->Password, "pw");
  EXPECT_TRUE(back->Complete());

  // The stream's only name is already used up, so the second LoadAuth can succeed just by reading
  // the file, without asking.
  dir.Write("auth", R"({"User":"","CertFile":"","BearerToken":"tok","Insecure":true})");
  auto read = loader.LoadAuth(path, &write_error);
  ASSERT_TRUE(read.ok());
  RestConfig base;
  base.Host = "https://h";
  base.Username = "keep?";
  RestConfig merged = MergeWithConfig(*read, base);
  EXPECT_EQ(merged.Host, "https://h");
  EXPECT_EQ(merged.Username, "");  // replaced even when empty
  EXPECT_EQ(merged.BearerToken, "tok");
  EXPECT_TRUE(merged.Insecure);
  EXPECT_FALSE(auth::Info{}.Complete());
}

TEST(DefaultsTest, DefaultServer) {
  // Removes the variable for this scope, so a value from the caller's environment cannot change
  // the result.
  testing::ScopedEnv master("CORVANE_MASTER", nullptr);
  EXPECT_EQ(GetDefaultServer(), "http://localhost:8080");
  // The configuration is empty, so the host can only come from ClusterDefaults, which is filled
  // here while the variable is unset.
  auto rc = NewDefaultClientConfig()->ToRestConfig();
  ASSERT_TRUE(rc.ok()) << rc.status().ToString();
  EXPECT_EQ(rc->Host, "http://localhost:8080");
  testing::ScopedEnv set("CORVANE_MASTER", "https://m:1");
  EXPECT_EQ(GetDefaultServer(), "https://m:1");
}

}  // namespace
}  // namespace unicorv::client::tools::clientcmd
