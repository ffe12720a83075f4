#include "pkg/credentialprovider/provider.h"

#include <gtest/gtest.h>

#include <chrono>

namespace unicorv::pkg::credentialprovider {
namespace {

class CountingProvider : public DockerConfigProvider {
 public:
  CountingProvider(bool enabled, DockerConfig cfg) : enabled_(enabled), cfg_(std::move(cfg)) {}
  bool Enabled() override { return enabled_; }
  std::optional<DockerConfigEntry> LazyProvide() override { return lazy; }
  DockerConfig Provide() override {
    ++asked;
    return cfg_;
  }
  std::string TypeName() const override { return "counting"; }
  int asked = 0;
  std::optional<DockerConfigEntry> lazy;
  void Set(DockerConfig c) { cfg_ = std::move(c); }

 private:
  bool enabled_;
  DockerConfig cfg_;
};

TEST(ProviderRegistryTest, SecondRegistrationIsAnErrorAndTheFirstStays) {
  ProviderRegistry reg;
  ASSERT_TRUE(RegisterDockercfgProvider(reg).ok());
  auto again = RegisterDockercfgProvider(reg);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::Is(again, kErrProviderRegisteredTwice));
  EXPECT_EQ(again.message(), "Credential provider \".dockercfg\" was registered twice");
  EXPECT_EQ(reg.Names(), std::vector<std::string>{".dockercfg"});
  // The name is quoted with escapes: a bell by its name, a code point that
  // does not print by its number.
  const std::string odd = "cfg\a\u200b";
  ASSERT_TRUE(reg.Register(odd, std::make_shared<CountingProvider>(true, DockerConfig{})).ok());
  EXPECT_EQ(reg.Register(odd, std::make_shared<CountingProvider>(true, DockerConfig{})).message(),
            R"(Credential provider "cfg\a\u200b" was registered twice)");
}

TEST(ProviderRegistryTest, KeyringHoldsOnlyProvidersEnabledWhenBuilt) {
  ProviderRegistry reg;
  auto on = std::make_shared<CountingProvider>(true, DockerConfig{{"reg.io", {"on", "", "", nullptr}}});
  auto off = std::make_shared<CountingProvider>(false, DockerConfig{{"reg.io", {"off", "", "", nullptr}}});
  ASSERT_TRUE(reg.Register("on", on).ok());
  ASSERT_TRUE(reg.Register("off", off).ok());
  auto keyring = reg.NewDockerKeyring();
  auto later = std::make_shared<CountingProvider>(true, DockerConfig{{"reg.io", {"later", "", "", nullptr}}});
  ASSERT_TRUE(reg.Register("later", later).ok());
  auto r = keyring->Lookup("reg.io/app");
  ASSERT_EQ(r.Configs.size(), 1u);
  EXPECT_EQ(r.Configs[0].Auth.Username, "on");
  EXPECT_EQ(off->asked, 0);
  EXPECT_EQ(later->asked, 0);
}

TEST(CachingProviderTest, AnswersFromItsCopyForTheLifetime) {
  base::clock::FakeClock clock;
  auto inner = std::make_shared<CountingProvider>(true, DockerConfig{});
  CachingDockerConfigProvider cached(inner, std::chrono::minutes(1), &clock);
  EXPECT_TRUE(cached.Provide().empty());
  inner->Set({{"reg.io", {"u", "", "", nullptr}}});
  clock.Step(std::chrono::seconds(59));
  EXPECT_TRUE(cached.Provide().empty());  // an empty answer is cached too
  EXPECT_EQ(inner->asked, 1);
  clock.Step(std::chrono::seconds(2));
  EXPECT_EQ(cached.Provide().size(), 1u);
  EXPECT_EQ(inner->asked, 2);
}

TEST(LazyProvideTest, ProviderEntryOrRecordAsIs) {
  LazyAuthConfiguration plain;
  plain.Auth = {"u", "p", "a", "e", "s", "i", "r"};
  EXPECT_EQ(LazyProvide(plain), plain.Auth);

  auto p = std::make_shared<CountingProvider>(true, DockerConfig{});
  LazyAuthConfiguration lazy;
  lazy.Provider = p;
  EXPECT_EQ(LazyProvide(lazy), AuthConfig{});
  p->lazy = DockerConfigEntry{"lu", "lp", "le", nullptr};
  AuthConfig want;
  want.Username = "lu";
  want.Password = "lp";
  want.Email = "le";
  EXPECT_EQ(LazyProvide(lazy), want);
}

}  // namespace
}  // namespace unicorv::pkg::credentialprovider
