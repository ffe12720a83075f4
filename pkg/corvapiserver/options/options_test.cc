// The built-in option records: storage version lists, the anonymous switch
// under an allow-all mode, what reaches authentication, and the plain-HTTP
// listener's settings.
#include "pkg/corvapiserver/options/options.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::corvapiserver::options {
namespace {

TEST(StorageSerializationOptions, MergesBothLists) {
  StorageSerializationOptions o{"apps=extensions/v1beta1", "extensions/v1beta1,batch/v1"};
  auto m = o.StorageGroupsToEncodingVersion();
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(m->at("extensions").String(), "extensions/v1beta1");
  EXPECT_EQ(m->at("apps").String(), "extensions/v1beta1");
  EXPECT_EQ(m->at("batch").String(), "batch/v1");
  o.StorageVersions = "a/b/c";
  EXPECT_FALSE(o.StorageGroupsToEncodingVersion().ok());
}

TEST(ApplyAuthorization, AnonymousOffUnderAllowAll) {
  struct Case {
    std::string mode;
    bool allowed_after;
  } cases[] = {{"AlwaysAllow", false}, {"RBAC,AlwaysAllow", false}, {"RBAC", true}, {"Node,RBAC", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    BuiltInAuthenticationOptions authn;
    authn.WithAll();
    authn.Anonymous->Allow = true;
    BuiltInAuthorizationOptions authz;
    authz.Mode = c.mode;
    ApplyAuthorization(authn, authz);
    EXPECT_EQ(authn.Anonymous->Allow, c.allowed_after);
  }
}

TEST(BuiltInAuthenticationOptions, RequestHeaderOnlyWithItsCA) {
  BuiltInAuthenticationOptions o;
  o.WithAll();
  o.RequestHeader->GroupHeaders = {"X-Remote-Group"};
  EXPECT_EQ(o.ToAuthenticationConfig().RequestHeaderConfig, nullptr);
  o.RequestHeader->ClientCAFile = "/ca.crt";
  auto c = o.ToAuthenticationConfig();
  ASSERT_NE(c.RequestHeaderConfig, nullptr);
  EXPECT_EQ(c.RequestHeaderConfig->GroupHeaders, std::vector<std::string>{"X-Remote-Group"});
  EXPECT_FALSE(c.Anonymous);
}

TEST(InsecureServingOptions, OffAtPortZeroLoopbackOtherwise) {
  gs::Config c;
  InsecureServingOptions o;
  o.BindPort = 0;
  auto none = o.ApplyTo(c);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(c.LoopbackClientConfig, nullptr);

  o.BindPort = 8080;
  auto info = o.ApplyTo(c);
  ASSERT_TRUE(info.ok() && info->has_value());
  EXPECT_EQ((*info)->BindAddress, "127.0.0.1:8080");
  ASSERT_NE(c.LoopbackClientConfig, nullptr);
  EXPECT_EQ(c.LoopbackClientConfig->Host, "http://127.0.0.1:8080");
}

}  // namespace
}  // namespace unicorv::pkg::corvapiserver::options
