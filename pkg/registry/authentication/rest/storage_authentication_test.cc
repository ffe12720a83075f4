// The authentication provider: the served versions, the preferred one, and
// a token review storage for each served version, also without an
// authenticator.
#include "pkg/registry/authentication/rest/storage_authentication.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::registry::authentication::rest {
namespace {

namespace storage = ::unicorv::server::server::storage;
using GV = groupkind::schema::GroupVersion;

// Must equal the provider's GroupName, because the config enables versions and disables resources
// under this name.
constexpr char kGroup[] = "authentication.cvz.internal";

TEST(AuthenticationProvider, VersionsAndPreferredVersion) {
  struct Case {
    const char* what;
    std::vector<GV> enabled;
    std::vector<groupkind::schema::GroupVersionResource> disabled;
    std::vector<std::string> with_reviews;  // versions whose map serves "tokenreviews"
    std::vector<std::string> versions;      // every version with a map
    std::string preferred;
  };
  // Both lists put v1 before v1beta1, the order in which the group's map is walked below, though
  // v1beta1 is enabled first. In the last case v1 keeps its map and stays preferred while only
  // v1beta1 serves reviews: switching off a resource takes away its entry, not the version.
  const Case cases[] = {
      {"both versions", {{kGroup, "v1beta1"}, {kGroup, "v1"}}, {}, {"v1", "v1beta1"}, {"v1", "v1beta1"}, "v1"},
      {"v1beta1 alone", {{kGroup, "v1beta1"}}, {}, {"v1beta1"}, {"v1beta1"}, "v1beta1"},
      {"v1 alone", {{kGroup, "v1"}}, {}, {"v1"}, {"v1"}, "v1"},
      {"reviews switched off in v1",
       {{kGroup, "v1beta1"}, {kGroup, "v1"}},
       {{kGroup, "v1", "tokenreviews"}},
       {"v1beta1"},
       {"v1", "v1beta1"},
       "v1"},
  };
  // No token is reviewed in this test, so a null authenticator is enough; it also shows that the
  // provider builds its storages without one.
  const RESTStorageProvider p(nullptr);
  EXPECT_EQ(p.GroupName(), kGroup);
  for (const Case& c : cases) {
    storage::ResourceConfig config;
    config.EnableVersions(c.enabled);
    config.DisableResources(c.disabled);
    auto r = p.NewRESTStorage(config, nullptr);
    // Fatal, because r is dereferenced right after; the case's name tells which row failed.
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.status().ToString();
    EXPECT_TRUE(r->second) << c.what;
    const groupkind::GroupStorage& g = r->first;
    std::vector<std::string> versions, with_reviews;
    for (const auto& [version, m] : g.VersionedResourcesStorageMap) {
      versions.push_back(version);
      if (m.count("tokenreviews") != 0) with_reviews.push_back(version);
    }
    EXPECT_EQ(versions, c.versions) << c.what;
    EXPECT_EQ(with_reviews, c.with_reviews) << c.what;
    // Checked apart from the value, since dereferencing an empty optional on the next line would
    // be undefined.
    ASSERT_TRUE(g.PreferredVersion.has_value()) << c.what;
    EXPECT_EQ(*g.PreferredVersion, (GV{kGroup, c.preferred})) << c.what;
  }

  // Each version is served by a storage of its own.
  storage::ResourceConfig both;
  both.EnableVersions({{kGroup, "v1beta1"}, {kGroup, "v1"}});
  auto r = p.NewRESTStorage(both, nullptr);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  const auto& maps = r->first.VersionedResourcesStorageMap;
  // Compares the pointers, so one REST object put under both versions would fail here. A missing
  // version or resource makes at throw instead.
  EXPECT_NE(maps.at("v1").at("tokenreviews"), maps.at("v1beta1").at("tokenreviews"));
}

}  // namespace
}  // namespace unicorv::pkg::registry::authentication::rest
