#include "extensions-server/client/clientset/internalclientset/clientset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "client/rest/request.h"

namespace unicorv::extensions_server::client::clientset::internalclientset {
namespace {

namespace runtime = ::unicorv::machinery::runtime;
namespace rest = ::unicorv::client::rest;

// The definitions client speaks the group's registered version under /apis
// whatever the configuration's path, and keeps another version only when it
// is one of this group.
TEST(ApiextensionsClient, PathAndVersionOfItsOwnGroup) {
  struct Case {
    std::optional<runtime::GroupVersion> given;
    std::string path;
  } cases[] = {
      {std::nullopt, "/apis/apiextensions.cvz.internal/v1beta1/customresourcedefinitions/a.b.c/status"},
      {runtime::GroupVersion("", "v1"), "/apis/apiextensions.cvz.internal/v1beta1/customresourcedefinitions/a.b.c/status"},
      {runtime::GroupVersion("apiextensions.cvz.internal", "v1alpha1"),
       "/apis/apiextensions.cvz.internal/v1alpha1/customresourcedefinitions/a.b.c/status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    rest::Config config;
    config.Host = "https://127.0.0.1:1";
    config.APIPath = "/api";
    config.GroupVersion = c.given;
    auto cs = Clientset::NewForConfig(config);
    ASSERT_TRUE(cs.ok()) << cs.status().ToString();
    rest::Request r = (*cs)->Apiextensions()->RESTClient()->Put();
    r.Resource("customresourcedefinitions").Name("a.b.c").SubResource({"status"});
    EXPECT_EQ(r.URL().path, c.path);
  }
}

// With CORV_API_VERSIONS naming only the core version the group is left
// unregistered, and neither constructor builds a client. Run in a fresh
// process: the library's scheme is made once per process.
TEST(ApiextensionsClientDeathTest, NoClientWhenTheAllowedVersionsLeaveTheGroupOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("CORV_API_VERSIONS", "v1", 1);
        rest::Config config;
        config.Host = "https://127.0.0.1:1";
        auto group = typed::apiextensions::internalversion::ApiextensionsClient::NewForConfig(config);
        auto set = Clientset::NewForConfig(config);
        const std::string want = "group apiextensions.cvz.internal has not been registered";
        bool refused = !group.ok() && group.status().message() == want && !set.ok() && set.status().message() == want;
        std::_Exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace unicorv::extensions_server::client::clientset::internalclientset
