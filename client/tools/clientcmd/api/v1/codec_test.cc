#include "client/tools/clientcmd/api/v1/codec.h"

#include <gtest/gtest.h>

#include "machinery/reflect/yaml.h"

namespace unicorv::client::tools::clientcmd::api::v1 {
namespace {

api::Config MustDecode(std::string_view doc) {
  api::Config c;
  base::Status s = Decode(doc, &c);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return c;
}

TEST(CodecTest, DuplicateNamesKeepTheLastAndWriteOnce) {
  api::Config c = MustDecode(R"(
clusters:
- name: a
  cluster: {server: https://one}
- name: a
  cluster: {server: https://two}
)");
  ASSERT_EQ(c.Clusters.size(), 1u);
  EXPECT_EQ(c.Clusters["a"]->Server, "https://two");
  auto out = Encode(c);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->find("https://one"), std::string::npos);
  EXPECT_EQ(out->find("name: a\n"), out->rfind("name: a\n"));
}

TEST(CodecTest, EntriesAreWrittenInNameOrder) {
  api::Config c = MustDecode(R"({"clusters":[{"name":"b","cluster":{"server":"s"}},{"name":"a","cluster":{"server":"s"}}],
    "users":[{"name":"y","user":{}},{"name":"x","user":{}}],
    "contexts":[{"name":"q","context":{"cluster":"b","user":"y"}},{"name":"p","context":{"cluster":"a","user":"x"}}],
    "extensions":[{"name":"n","extension":{"k":1}},{"name":"m","extension":null}]})");
  auto out = Encode(c);
  ASSERT_TRUE(out.ok());
  const std::string& y = *out;
  auto before = [&](const char* first, const char* second) { return y.find(first) < y.find(second); };
  // "y" and "n" are quoted: plain, they would read back as booleans.
  EXPECT_TRUE(before("name: a\n", "name: b\n")) << y;
  EXPECT_TRUE(before("name: x\n", "name: \"y\"\n")) << y;
  EXPECT_TRUE(before("name: p\n", "name: q\n")) << y;
  EXPECT_TRUE(before("name: m\n", "name: \"n\"\n")) << y;
}

TEST(CodecTest, ExtensionsKeepTheirContentAndNull) {
  api::Config c = MustDecode(R"({"extensions":[{"name":"n","extension":{"k":[1,"two"]}},{"name":"m","extension":null}]})");
  ASSERT_EQ(c.Extensions.size(), 2u);
  EXPECT_FALSE(c.Extensions["m"].has_value());
  ASSERT_TRUE(c.Extensions["n"].has_value());
  EXPECT_EQ(c.Extensions["n"]->ContentType, "application/json");
  auto out = Encode(c);
  ASSERT_TRUE(out.ok());
  api::Config again = MustDecode(*out);
  EXPECT_FALSE(again.Extensions["m"].has_value());
  ASSERT_TRUE(again.Extensions["n"].has_value());
  EXPECT_EQ(again.Extensions["n"]->Raw.data, R"({"k":[1,"two"]})");
}

TEST(CodecTest, EmptyConfigWritesTheAlwaysPresentKeys) {
  auto out = Encode(api::NewConfig());
  ASSERT_TRUE(out.ok());
  std::string json;
  ASSERT_TRUE(machinery::reflect::YamlToJson(*out, &json).ok());
  EXPECT_EQ(json,
            R"({"apiVersion":"v1","clusters":[],"contexts":[],"current-context":"","kind":"Config",)"
            R"("preferences":{},"users":[]})")
      << *out;
}

TEST(CodecTest, AuthProviderWithoutSettingsWritesNull) {
  api::Config c;
  auto u = std::make_shared<api::AuthInfo>();
  u->AuthProvider = std::make_shared<api::AuthProviderConfig>(api::AuthProviderConfig{.Name = "gcp"});
  c.AuthInfos["u"] = u;
  auto out = Encode(c);
  ASSERT_TRUE(out.ok());
  EXPECT_NE(out->find("config: ~"), std::string::npos) << *out;
}

TEST(CodecTest, RoundTripKeepsEveryField) {
  api::Config c;
  c.CurrentContext = "ctx";
  c.Preferences.Colors = true;
  c.Clusters["k"] = std::make_shared<api::Cluster>(api::Cluster{.Server = "https://h:6443",
                                                                .InsecureSkipTLSVerify = true,
                                                                .CertificateAuthority = "/ca.crt",
                                                                .CertificateAuthorityData = "PEM\x01\xff"});
  auto u = std::make_shared<api::AuthInfo>();
  u->ClientCertificate = "c.crt";
  u->ClientCertificateData = "cert";
  u->ClientKey = "c.key";
  u->ClientKeyData = "key";
  u->Token = "t";
  u->TokenFile = "tf";
  u->Impersonate = "bob";
  u->ImpersonateGroups = {"g1", "g2"};
  u->ImpersonateUserExtra = {{"scope", {"a", "b"}}};
  u->Username = "n";
  u->Password = "p";
  u->AuthProvider = std::make_shared<api::AuthProviderConfig>(
      api::AuthProviderConfig{.Name = "oidc", .Config = {{"id-token", "x"}}});
  c.AuthInfos["u"] = u;
  c.Contexts["ctx"] = std::make_shared<api::Context>(api::Context{.Cluster = "k", .AuthInfo = "u", .Namespace = "ns"});
  auto out = Encode(c);
  ASSERT_TRUE(out.ok());
  EXPECT_NE(out->find("certificate-authority-data: UEVNAf8=\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("tokenFile"), std::string::npos);
  EXPECT_NE(out->find("as-user-extra"), std::string::npos);
  EXPECT_EQ(MustDecode(*out), c);
}

TEST(CodecTest, VersionAndKindAreChecked) {
  api::Config c;
  EXPECT_TRUE(Decode("current-context: x\n", &c).ok());
  EXPECT_EQ(c.CurrentContext, "x");
  EXPECT_FALSE(Decode("clusters: {bad", &c).ok());
}

TEST(CodecTest, AnotherVersionOrKindIsRefusedInTheSchemesWords) {
  struct Case {
    const char* doc;
    const char* message;
  };
  const Case cases[] = {
      {"apiVersion: v2\nkind: Config\n", R"(no kind "Config" is registered for version "v2")"},
      {"apiVersion: v1\nkind: Pod\n", R"(no kind "Pod" is registered for version "v1")"},
      {"kind: Pod\n", R"(no kind "Pod" is registered for version "v1")"},
      {"apiVersion: g/v1\n", R"(no kind "Config" is registered for version "g/v1")"},
      // Quotes, backslashes and control bytes of the file are escaped.
      {"apiVersion: 'v\"1'\n", R"(no kind "Config" is registered for version "v\"1")"},
      {"apiVersion: v1\nkind: \"a\\\\b\\tc\"\n", R"(no kind "a\\b\tc" is registered for version "v1")"},
  };
  for (const Case& tc : cases) {
    api::Config c;
    base::Status s = Decode(tc.doc, &c);
    EXPECT_EQ(s.message(), tc.message) << tc.doc;
  }
}

TEST(ConfigTest, SetGroupVersionKind) {
  struct Case {
    const char* group;
    const char* version;
    const char* want;
  } cases[] = {{"", "v1", "v1"}, {"g", "w", "g/w"}, {"", "", ""}};
  // Both the in-memory and the file form answer alike.
  auto check = [&](auto c) {
    for (const auto& tc : cases) {
      c.SetGroupVersionKind(tc.group, tc.version, "Config");
      EXPECT_EQ(c.APIVersion, tc.want);
      EXPECT_EQ(c.Kind, "Config");
      EXPECT_EQ(c.GroupVersionKind(), (machinery::runtime::schema::GroupVersionKind{tc.group, tc.version, "Config"}));
    }
    c.APIVersion = "a/b/c";
    EXPECT_EQ(c.GroupVersionKind(), (machinery::runtime::schema::GroupVersionKind{"", "", "Config"}));
  };
  check(api::Config{});
  check(Config{});
}

TEST(OverlayTest, NeverClearsAndSharesAddedEntries) {
  api::Cluster dst{.Server = "a", .InsecureSkipTLSVerify = true};
  api::Overlay(dst, api::Cluster{});
  EXPECT_EQ(dst.Server, "a");
  EXPECT_TRUE(dst.InsecureSkipTLSVerify);
  api::Overlay(dst, api::Cluster{.Server = "b"});
  EXPECT_EQ(dst.Server, "b");
  EXPECT_TRUE(dst.InsecureSkipTLSVerify);

  api::Config d, s;
  auto mine = std::make_shared<api::Cluster>(api::Cluster{.Server = "mine"});
  auto theirs = std::make_shared<api::Cluster>(api::Cluster{.Server = "theirs"});
  auto only = std::make_shared<api::Cluster>(api::Cluster{.Server = "only"});
  d.Clusters["x"] = mine;
  s.Clusters["x"] = theirs;
  s.Clusters["y"] = only;
  api::Overlay(d, s);
  EXPECT_EQ(d.Clusters["x"], mine);
  EXPECT_EQ(d.Clusters["y"], only);  // the very entry, not a copy
}

}  // namespace
}  // namespace unicorv::client::tools::clientcmd::api::v1
