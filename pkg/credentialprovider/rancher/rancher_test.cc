#include "pkg/credentialprovider/rancher/rancher.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "base/http/test_util.h"
#include "base/testing/scoped_env.h"
#include "machinery/reflect/json.h"

namespace unicorv::pkg::credentialprovider::rancher {
namespace {

namespace bt = ::unicorv::base::http::testing;

struct FakeRancher {
  FakeRancher()
      : srv([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
          std::lock_guard<std::mutex> l(mu);
          ++hits;
          if (r.msg[base::http::bh::field::authorization] !=
              "Basic " + machinery::reflect::Base64Encode("access:secret")) {
            (void)w.Send(bt::Text(401, ""));
            return;
          }
          std::string base = "http://" + srv.addr + "/v1";
          // Two pages, one credential each; the first names the second.
          if (r.path == "/v1/registrycredentials" && r.raw_query.empty()) {
            (void)w.Send(bt::Text(200, R"({"pagination":{"next":")" + next + R"("},"data":[
              {"publicValue":"u1","secretValue":"p1","email":"e1","links":{"registry":")" + base + R"(/registries/1"}}]})"));
            return;
          }
          if (r.path == "/v1/registrycredentials" && r.raw_query == "marker=2") {
            (void)w.Send(bt::Text(200, R"({"pagination":{},"data":[
              {"publicValue":"u2","secretValue":"p2","email":"e2","links":{"registry":")" + base + R"(/registries/2"}}]})"));
            return;
          }
          if (r.path == "/v1/registries/1") {
            (void)w.Send(bt::Text(200, R"({"serverAddress":"reg-one.io"})"));
            return;
          }
          if (r.path == "/v1/registries/2") {
            (void)w.Send(bt::Text(200, R"({"serverAddress":"reg-two.io:5000"})"));
            return;
          }
          (void)w.Send(bt::Text(404, ""));
        }) {}
  std::mutex mu;
  int hits = 0;
  bt::TestServer srv;
  std::string next = "http://" + srv.addr + "/v1/registrycredentials?marker=2";
};

Settings With(std::map<std::string, std::string>* env) {
  Settings s;
  s.getenv = [env](const std::string& k) -> std::optional<std::string> {
    auto it = env->find(k);
    if (it == env->end()) return std::nullopt;
    return it->second;
  };
  return s;
}

TEST(RancherProviderTest, EnabledOnlyWithAllThreeVariables) {
  std::map<std::string, std::string> env{{"CATTLE_URL", "http://127.0.0.1:1/v1"}, {"CATTLE_ACCESS_KEY", "a"}};
  EXPECT_FALSE(NewRancherProvider(With(&env))->Enabled());
  env["CATTLE_SECRET_KEY"] = "s";
  EXPECT_TRUE(NewRancherProvider(With(&env))->Enabled());
  env["CATTLE_URL"] = "not a url";
  EXPECT_FALSE(NewRancherProvider(With(&env))->Enabled());
}

TEST(RancherProviderTest, EachCredentialUnderItsRegistrysAddress) {
  FakeRancher fake;
  ASSERT_TRUE(fake.srv.error.ok());
  std::map<std::string, std::string> env{
      {"CATTLE_URL", "http://" + fake.srv.addr + "/v1/"}, {"CATTLE_ACCESS_KEY", "access"}, {"CATTLE_SECRET_KEY", "secret"}};
  ProviderRegistry reg;
  ASSERT_TRUE(Register(reg, With(&env)).ok());
  auto keyring = reg.NewDockerKeyring();
  auto one = keyring->Lookup("reg-one.io/app");
  ASSERT_EQ(one.Configs.size(), 1u);
  EXPECT_EQ(one.Configs[0].Auth.Username, "u1");
  EXPECT_EQ(one.Configs[0].Auth.Password, "p1");
  auto two = keyring->Lookup("reg-two.io:5000/app");
  ASSERT_EQ(two.Configs.size(), 1u);
  EXPECT_EQ(two.Configs[0].Auth.Email, "e2");
  std::lock_guard<std::mutex> l(fake.mu);
  EXPECT_EQ(fake.hits, 4);  // two pages, two registries; the second lookup came from the 30 s cache
}

// The keys go only to the server itself: a next page elsewhere is not
// followed, and the first page's credentials stay.
TEST(RancherProviderTest, ANextPageOffTheServerIsNotFollowed) {
  FakeRancher fake;
  ASSERT_TRUE(fake.srv.error.ok());
  bt::TestServer other([](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    ADD_FAILURE() << "the keys reached another server";
    (void)w.Send(bt::Text(500, ""));
  });
  fake.next = "http://" + other.addr + "/v1/registrycredentials?marker=2";
  std::map<std::string, std::string> env{
      {"CATTLE_URL", "http://" + fake.srv.addr + "/v1"}, {"CATTLE_ACCESS_KEY", "access"}, {"CATTLE_SECRET_KEY", "secret"}};
  auto p = NewRancherProvider(With(&env));
  ASSERT_TRUE(p->Enabled());
  auto cfg = p->Provide();
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_EQ(cfg.begin()->first, "reg-one.io");
}

// Nor is a credential's registry link elsewhere: the credentials before it
// stay, and none after it is read.
TEST(RancherProviderTest, ARegistryLinkOffTheServerIsNotFollowed) {
  bt::TestServer other([](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    ADD_FAILURE() << "the keys reached another server";
    (void)w.Send(bt::Text(200, R"({"serverAddress":"elsewhere.io"})"));
  });
  ASSERT_TRUE(other.error.ok());
  std::string off = "http://" + other.addr + "/v1/registries/9";
  bt::TestServer srv([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    std::string base = "http://" + srv.addr + "/v1";
    if (r.path == "/v1/registrycredentials") {
      (void)w.Send(bt::Text(200, R"({"pagination":{},"data":[
        {"publicValue":"u1","secretValue":"p1","links":{"registry":")" + base + R"(/registries/1"}},
        {"publicValue":"u2","secretValue":"p2","links":{"registry":")" + off + R"("}},
        {"publicValue":"u3","secretValue":"p3","links":{"registry":")" + base + R"(/registries/3"}}]})"));
    } else if (r.path == "/v1/registries/1" || r.path == "/v1/registries/3") {
      (void)w.Send(bt::Text(200, R"({"serverAddress":"reg-)" + r.path.substr(15) + R"(.io"})"));
    } else {
      (void)w.Send(bt::Text(404, ""));
    }
  });
  ASSERT_TRUE(srv.error.ok());
  std::map<std::string, std::string> env{
      {"CATTLE_URL", "http://" + srv.addr + "/v1"}, {"CATTLE_ACCESS_KEY", "access"}, {"CATTLE_SECRET_KEY", "secret"}};
  auto p = NewRancherProvider(With(&env));
  ASSERT_TRUE(p->Enabled());
  auto cfg = p->Provide();
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_EQ(cfg.begin()->first, "reg-1.io");
}

// A server named by a host name goes through the proxy the environment
// names: the proxy (a loopback fake) gets every request in absolute form,
// the keys with them, and what it answers gives the credentials.
TEST(RancherProviderTest, RequestsGoThroughTheEnvironmentsProxy) {
  std::mutex mu;
  std::vector<std::string> targets;
  bt::TestServer proxy([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
    {
      std::lock_guard<std::mutex> l(mu);
      targets.emplace_back(r.msg.target());
    }
    if (r.msg[base::http::bh::field::authorization] != "Basic " + machinery::reflect::Base64Encode("access:secret")) {
      (void)w.Send(bt::Text(401, ""));
    } else if (r.path == "/v1/registrycredentials") {
      (void)w.Send(bt::Text(200, R"({"pagination":{},"data":[{"publicValue":"u1","secretValue":"p1",)"
                                 R"("links":{"registry":"http://rancher.invalid/v1/registries/1"}}]})"));
    } else if (r.path == "/v1/registries/1") {
      (void)w.Send(bt::Text(200, R"({"serverAddress":"reg-one.io"})"));
    } else {
      (void)w.Send(bt::Text(404, ""));
    }
  });
  ASSERT_TRUE(proxy.error.ok());
  base::testing::ScopedEnv http_proxy("HTTP_PROXY", ("http://" + proxy.addr).c_str());
  base::testing::ScopedEnv lower("http_proxy", nullptr);
  base::testing::ScopedEnv no_proxy("NO_PROXY", nullptr);
  base::testing::ScopedEnv no_proxy_lower("no_proxy", nullptr);
  std::map<std::string, std::string> env{
      {"CATTLE_URL", "http://rancher.invalid/v1"}, {"CATTLE_ACCESS_KEY", "access"}, {"CATTLE_SECRET_KEY", "secret"}};
  auto p = NewRancherProvider(With(&env));
  ASSERT_TRUE(p->Enabled());
  auto cfg = p->Provide();
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_EQ(cfg.begin()->first, "reg-one.io");
  EXPECT_EQ(cfg.begin()->second.Username, "u1");
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(targets, (std::vector<std::string>{"http://rancher.invalid/v1/registrycredentials",
                                               "http://rancher.invalid/v1/registries/1"}));
}

// A listing or registry record with a member of another type than the API's
// is refused whole, as a typed decoder would: no credential is filed with a
// value left out. Null members are empty.
TEST(RancherProviderTest, RecordsWithAMemberOfTheWrongTypeAreRefused) {
  struct Case {
    std::string listing, registry2;
    std::vector<std::string> registries;
  } cases[] = {
      {R"([{"publicValue":"u2","secretValue":"p2","links":{"registry":"R2"}}])", R"({"serverAddress":"reg-2.io"})",
       {"reg-1.io", "reg-2.io"}},
      {R"([{"publicValue":"u2","secretValue":7,"links":{"registry":"R2"}}])", R"({"serverAddress":"reg-2.io"})", {}},
      {R"([{"publicValue":"u2","email":{},"links":{"registry":"R2"}}])", R"({"serverAddress":"reg-2.io"})", {}},
      {R"([{"publicValue":"u2","links":{"registry":["R2"]}}])", R"({"serverAddress":"reg-2.io"})", {}},
      {R"([{"publicValue":"u2","links":"R2"}])", R"({"serverAddress":"reg-2.io"})", {}},
      {R"(["u2"])", R"({"serverAddress":"reg-2.io"})", {}},
      {R"({"publicValue":"u2"})", R"({"serverAddress":"reg-2.io"})", {}},
      {R"([{"publicValue":"u2","email":null,"links":{"registry":"R2"}}])", R"({"serverAddress":"reg-2.io"})",
       {"reg-1.io", "reg-2.io"}},
      // The registry record: the credentials before it stay.
      {R"([{"publicValue":"u2","links":{"registry":"R2"}}])", R"({"serverAddress":5})", {"reg-1.io"}},
  };
  for (const auto& c : cases) {
    bt::TestServer srv([&](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
      std::string base = "http://" + srv.addr + "/v1";
      if (r.path == "/v1/registrycredentials") {
        std::string rest = c.listing;
        for (size_t at; (at = rest.find("\"R2\"")) != std::string::npos;) rest.replace(at, 4, "\"" + base + "/registries/2\"");
        std::string data = c.listing.front() == '[' ? "[" + std::string(R"({"publicValue":"u1","links":{"registry":")") +
                                                          base + R"(/registries/1"}},)" + rest.substr(1)
                                                    : rest;
        (void)w.Send(bt::Text(200, R"({"pagination":{},"data":)" + data + "}"));
      } else if (r.path == "/v1/registries/1") {
        (void)w.Send(bt::Text(200, R"({"serverAddress":"reg-1.io"})"));
      } else if (r.path == "/v1/registries/2") {
        (void)w.Send(bt::Text(200, c.registry2));
      } else {
        (void)w.Send(bt::Text(404, ""));
      }
    });
    ASSERT_TRUE(srv.error.ok());
    std::map<std::string, std::string> env{
        {"CATTLE_URL", "http://" + srv.addr + "/v1"}, {"CATTLE_ACCESS_KEY", "access"}, {"CATTLE_SECRET_KEY", "secret"}};
    auto p = NewRancherProvider(With(&env));
    ASSERT_TRUE(p->Enabled());
    std::vector<std::string> got;
    for (const auto& [k, e] : p->Provide()) got.push_back(k);
    EXPECT_EQ(got, c.registries) << c.listing << " / " << c.registry2;
  }
}

}  // namespace
}  // namespace unicorv::pkg::credentialprovider::rancher
