#include "aggregator/client/clientset/clientset.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace unicorv::aggregator::client::clientset
