#include "aggregator/client/clientset/clientset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "client/rest/request.h"

namespace unicorv::aggregator::client::clientset {
namespace {

namespace runtime = ::unicorv::machinery::runtime;
namespace rest = ::unicorv::client::rest;

// The group client speaks v1beta1 under /apis whatever the configuration's
// path, and keeps another version only when it is one of this group.
TEST(ApiregistrationClient, PathAndVersionOfItsOwnGroup) {
  struct Case {
    std::optional<runtime::GroupVersion> given;
    std::string path;
  } cases[] = {
      {std::nullopt, "/apis/apiregistration.cvz.internal/v1beta1/apiservices/v1beta1.apps/status"},
      {runtime::GroupVersion("", "v1"), "/apis/apiregistration.cvz.internal/v1beta1/apiservices/v1beta1.apps/status"},
      {runtime::GroupVersion("apiregistration.cvz.internal", "v1alpha1"),
       "/apis/apiregistration.cvz.internal/v1alpha1/apiservices/v1beta1.apps/status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    rest::Config config;
    config.Host = "https://127.0.0.1:1";
    config.APIPath = "/api";
    config.GroupVersion = c.given;
    auto client = ApiregistrationClient::NewForConfig(config);
    ASSERT_TRUE(client.ok()) << client.status().ToString();
    rest::Request r = (*client)->RESTClient()->Put();
    r.Resource("apiservices").Name("v1beta1.apps").SubResource({"status"});
    EXPECT_EQ(r.URL().path, c.path);
    EXPECT_EQ(config.APIPath, "/api");  // the caller's record is not changed
  }
}

// With CORV_API_VERSIONS naming only the core version the group is left
// unregistered, and neither constructor builds a client. Run in a fresh
// process: the library's scheme is made once per process.
TEST(ApiregistrationClientDeathTest, NoClientWhenTheAllowedVersionsLeaveTheGroupOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("CORV_API_VERSIONS", "v1", 1);
        rest::Config config;
        config.Host = "https://127.0.0.1:1";
        auto group = ApiregistrationClient::NewForConfig(config);
        auto set = Clientset::NewForConfig(config);
        const std::string want = "group apiregistration.cvz.internal has not been registered";
        bool refused = !group.ok() && group.status().message() == want && !set.ok() && set.status().message() == want;
        std::_Exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace unicorv::aggregator::client::clientset
