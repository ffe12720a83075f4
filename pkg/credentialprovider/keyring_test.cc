#include "pkg/credentialprovider/keyring.h"

#include <gtest/gtest.h>

#include "pkg/credentialprovider/provider.h"

namespace unicorv::pkg::credentialprovider {
namespace {

DockerConfigEntry Creds(std::string user) { return {user, user + "-pw", user + "@x", nullptr}; }

std::vector<std::string> Users(const LookupResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.Configs) out.push_back(c.Auth.Username);
  return out;
}

TEST(BasicKeyringTest, KeysNormaliseToHostAndPath) {
  struct Case {
    std::string key, want;
  } cases[] = {
      {"https://reg.example.com/v1/", "reg.example.com"},
      {"reg.example.com", "reg.example.com"},
      {"reg.example.com/v2/team", "reg.example.com/team"},
      {"reg.example.com/", "reg.example.com"},
      {"http://reg.example.com:5000", "reg.example.com:5000"},
  };
  for (const auto& c : cases) {
    BasicDockerKeyring k;
    k.Add({{c.key, Creds("u")}});
    ASSERT_EQ(k.Index().size(), 1u) << c.key;
    EXPECT_EQ(k.Index()[0], c.want) << c.key;
  }
}

TEST(BasicKeyringTest, LongerKeysComeFirstAndAllMatchingApply) {
  BasicDockerKeyring k;
  k.Add({{"host.io", Creds("a")}, {"host.io/x", Creds("b")}, {"host.io/x/y", Creds("c")}});
  EXPECT_EQ(k.Index(), (std::vector<std::string>{"host.io/x/y", "host.io/x", "host.io"}));
  EXPECT_EQ(Users(k.Lookup("host.io/x/y/app")), (std::vector<std::string>{"c", "b", "a"}));
}

TEST(BasicKeyringTest, MatchingTable) {
  struct Case {
    std::string key, image;
    bool match;
  } cases[] = {
      {"*.b.c", "a.b.c/app", true},
      {"*.b.c", "b.c/app", false},
      {"*.b.c", "x.a.b.c/app", false},
      {"host.io:5000", "host.io/app", false},
      {"host.io", "host.io:5000/app", false},
      {"host.io:5000", "host.io:5000/app", true},
      {"host.io/team", "host.io/teamx/app", true},
      {"host.io/team", "host.io/app", false},
      {"*.io", "reg.io/app", true},
  };
  for (const auto& c : cases) {
    auto m = UrlsMatchStr(c.key, c.image);
    ASSERT_TRUE(m.ok()) << c.key << " " << c.image;
    EXPECT_EQ(*m, c.match) << c.key << " vs " << c.image;
  }
}

TEST(BasicKeyringTest, DefaultRegistryTable) {
  struct Case {
    std::string image;
    bool is_default;
  } cases[] = {
      {"busybox", true},           {"user/app", true},          {"docker.io/user/app", true},
      {"index.docker.io/x", true}, {"reg.io/app", false},       {"reg:5000/app", false},
      {"localhost/app", false},    {"localhost:5000/a", false}, {"MyHost/app", false},
      {"/app", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDefaultRegistryMatch(c.image), c.is_default) << c.image;
}

TEST(BasicKeyringTest, DefaultRegistryCredentialsOnlyForNamesWithoutAHost) {
  BasicDockerKeyring k;
  k.Add({{"https://index.docker.io/v1/", Creds("hub")}, {"reg.io", Creds("reg")}});
  EXPECT_EQ(Users(k.Lookup("busybox")), std::vector<std::string>{"hub"});
  EXPECT_EQ(Users(k.Lookup("team/app")), std::vector<std::string>{"hub"});
  // A local registry host must never see the public registry's password.
  auto local = k.Lookup("localhost/app");
  EXPECT_FALSE(local.Found);
  EXPECT_TRUE(local.Configs.empty());
  EXPECT_FALSE(k.Lookup("other.io/app").Found);
  EXPECT_EQ(Users(k.Lookup("reg.io/app")), std::vector<std::string>{"reg"});
}

TEST(KeyringTest, PullSecretsComeBeforeTheDefaultKeyring) {
  auto node = std::make_shared<BasicDockerKeyring>();
  node->Add({{"reg.io", Creds("node")}});
  auto secret = [](std::string type, std::string key, std::string data) {
    v1::Secret s;
    s.Type = std::move(type);
    s.Data[key] = v1::Bytes(std::move(data));
    return s;
  };
  std::string json = R"({"AUTHS":{"reg.io":{"Auth":")" + EncodeDockerConfigFieldAuth("sec", "p:w") + R"("}}})";
  auto k = MakeDockerKeyring({secret("Opaque", ".dockerconfigjson", json),
                              secret(kSecretTypeDockerConfigJson, ".dockerconfigjson", json)},
                             node);
  ASSERT_TRUE(k.ok()) << k.status().ToString();
  auto r = (*k)->Lookup("reg.io/app");
  ASSERT_EQ(Users(r), (std::vector<std::string>{"sec", "node"}));
  EXPECT_EQ(r.Configs[0].Auth.Password, "p:w");

  // Secrets of no credential type, or with the other type's key, give the
  // node's keyring itself.
  auto same = MakeDockerKeyring({secret("Opaque", ".dockercfg", "{}"),
                                 secret(kSecretTypeDockercfg, ".dockerconfigjson", "{}")},
                                node);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->get(), node.get());

  auto bad = MakeDockerKeyring({secret(kSecretTypeDockercfg, ".dockercfg", R"({"r.io":{"auth":"bm9jb2xvbg=="}})")},
                               node);
  EXPECT_FALSE(bad.ok());
}

class FixedProvider : public DockerConfigProvider {
 public:
  explicit FixedProvider(DockerConfig c) : cfg(std::move(c)) {}
  bool Enabled() override { return true; }
  std::optional<DockerConfigEntry> LazyProvide() override { return std::nullopt; }
  DockerConfig Provide() override {
    ++asked;
    return cfg;
  }
  std::string TypeName() const override { return "fixed"; }
  DockerConfig cfg;
  int asked = 0;
};

TEST(KeyringTest, LazyAndUnionKeyrings) {
  auto a = std::make_shared<FixedProvider>(DockerConfig{{"reg.io", Creds("a")}});
  auto b = std::make_shared<FixedProvider>(DockerConfig{{"reg.io", Creds("b")}});
  auto lazy = std::make_shared<LazyDockerKeyring>(std::vector<ProviderPtr>{a, b});
  EXPECT_EQ(Users(lazy->Lookup("reg.io/x")).size(), 2u);
  EXPECT_EQ(Users(lazy->Lookup("reg.io/x")).size(), 2u);
  EXPECT_EQ(a->asked, 2);  // asked again on every lookup

  UnionDockerKeyring u({lazy, nullptr, lazy});
  auto r = u.Lookup("reg.io/x");
  EXPECT_TRUE(r.Found);
  EXPECT_EQ(r.Configs.size(), 4u);
  EXPECT_FALSE(u.Lookup("none.io/x").Found);
}

}  // namespace
}  // namespace unicorv::pkg::credentialprovider
