// The authorization provider: without an authorizer the group is not served.
#include "pkg/registry/authorization/rest/storage_authorization.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::registry::authorization::rest {
namespace {

namespace storage = ::unicorv::server::server::storage;
namespace authorizer = ::unicorv::server::authorization::authorizer;

// The same config, with both versions enabled, goes to a provider with a null authorizer and to
// one with a real one, so the authorizer alone makes the difference.
TEST(AuthorizationProvider, ServedOnlyWithAnAuthorizer) {
  storage::ResourceConfig config;
  config.EnableVersions({{"authorization.cvz.internal", "v1"}, {"authorization.cvz.internal", "v1beta1"}});
  auto none = RESTStorageProvider(nullptr).NewRESTStorage(config, nullptr);
  // A group that is not served is still an ok result; the flag and the empty map tell it apart.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->second);
  EXPECT_TRUE(none->first.VersionedResourcesStorageMap.empty());

  // Only has to be non-null here, as no review is created.
  auto allow = std::make_shared<authorizer::AuthorizerFunc>(
      [](const server::endpoints::request::Context&, const authorizer::Attributes&) { return authorizer::Decision::Allow(); });
  auto served = RESTStorageProvider(allow).NewRESTStorage(config, nullptr);
  ASSERT_TRUE(served.ok());
  EXPECT_TRUE(served->second);
  // One entry each for the subject, self and local reviews, none of which the config disables.
  EXPECT_EQ(served->first.VersionedResourcesStorageMap.at("v1").size(), 3u);
  EXPECT_EQ(served->first.PreferredVersion->Version, "v1");
}

}  // namespace
}  // namespace unicorv::pkg::registry::authorization::rest
