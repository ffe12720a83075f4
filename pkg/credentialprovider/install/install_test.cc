#include "pkg/credentialprovider/install/install.h"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace unicorv::pkg::credentialprovider::install {
namespace {

// Answers its credentials only on use, and counts how often it was asked.
class OnUseProvider : public DockerConfigProvider {
 public:
  bool Enabled() override { return true; }
  std::optional<DockerConfigEntry> LazyProvide() override {
    ++asked;
    return DockerConfigEntry{"token-user", "token", "", nullptr};
  }
  DockerConfig Provide() override { return {}; }
  std::string TypeName() const override { return "on-use"; }
  int asked = 0;
};

TEST(InstallTest, ImageNames) {
  EXPECT_EQ(ImageName("busybox"), "busybox");
  EXPECT_EQ(ImageName("busybox:1.36"), "busybox");
  EXPECT_EQ(ImageName("reg.io:5000/team/app:v1"), "reg.io:5000/team/app");
  EXPECT_EQ(ImageName("reg.io:5000/app@sha256:abc"), "reg.io:5000/app");
  EXPECT_EQ(ImageName("localhost:5000/app"), "localhost:5000/app");
}

TEST(InstallTest, BuiltinsRegisterAndAwayFromAnyCloudOnlyTheFilesAreAsked) {
  base::testing::TempDir dir;
  ProviderRegistry reg;
  BuiltinSettings s;
  s.gcp.product_name_file = dir.path() + "/product_name";
  s.rancher.getenv = [](const std::string&) { return std::optional<std::string>(); };
  ASSERT_TRUE(RegisterBuiltinProviders(reg, s).ok());
  EXPECT_EQ(reg.Names().size(), 7u);
  EXPECT_FALSE(RegisterBuiltinProviders(reg, s).ok());
  auto keyring = reg.NewDockerKeyring();
  auto lazy = std::dynamic_pointer_cast<const LazyDockerKeyring>(keyring);
  ASSERT_NE(lazy, nullptr);
  EXPECT_EQ(lazy->Providers().size(), 1u);  // ".dockercfg" only

  // Pull secrets first; a pull without any credentials goes on anonymously.
  auto node = std::make_shared<BasicDockerKeyring>();
  node->Add({{"reg.io", {"node", "pw", "", nullptr}}});
  auto creds = NewPullCredentials(node);
  v1::Secret secret;
  secret.Type = kSecretTypeDockercfg;
  secret.Data[kDockercfgKey] = v1::Bytes(R"({"reg.io":{"username":"pod","password":"x"}})");
  auto found = creds->Lookup("reg.io/app:v1", {secret});
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].Get().Username, "pod");
  EXPECT_EQ((*found)[1].Get().Username, "node");
  auto none = creds->Lookup("localhost/app:v1", {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// A credential whose provider answers on use is asked when the pull comes to
// it, not when the credentials are looked up: a pull that an earlier
// credential serves never asks it.
TEST(InstallTest, AProvidersCredentialIsMadeOnlyWhenUsed) {
  auto provider = std::make_shared<OnUseProvider>();
  auto node = std::make_shared<BasicDockerKeyring>();
  node->Add({{"reg.io", {"", "", "", provider}}});
  auto creds = NewPullCredentials(node);
  v1::Secret secret;
  secret.Type = kSecretTypeDockercfg;
  secret.Data[kDockercfgKey] = v1::Bytes(R"({"reg.io":{"username":"pod","password":"x"}})");
  auto found = creds->Lookup("reg.io/app:v1", {secret});
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].Get().Username, "pod");
  EXPECT_EQ(provider->asked, 0) << "asked before the pull came to it";
  auto token = (*found)[1].Get();
  EXPECT_EQ(provider->asked, 1);
  EXPECT_EQ(token.Username, "token-user");
  EXPECT_EQ(token.Password, "token");
}

}  // namespace
}  // namespace unicorv::pkg::credentialprovider::install
