#include "extensions-server/client/clientset/internalclientset/clientset.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace unicorv::extensions_server::client::clientset::internalclientset
