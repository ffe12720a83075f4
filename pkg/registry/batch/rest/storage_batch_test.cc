// The batch provider: versions by configuration, the preferred version, and
// the scheduled-job names of the cron job storage.
#include "pkg/registry/batch/rest/storage_batch.h"

#include <gtest/gtest.h>

#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"

namespace unicorv::pkg::registry::batch::rest {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;
namespace storage = ::unicorv::server::server::storage;

// Keeps the map's own iteration order, which the expected lists below rely on.
std::vector<std::string> Paths(const groupkind::StorageMap& m) {
  std::vector<std::string> out;
  for (const auto& [path, s] : m) out.push_back(path);
  return out;
}

// The same provider is asked twice, with v1 alone and then with both versions, which shows that
// the result follows the configuration passed in.
TEST(BatchProvider, VersionsPreferredVersionAndScheduledJobs) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto getter = grouptest::Options(hoard, {{"batch", "v1"}});
  RESTStorageProvider p;

  storage::ResourceConfig only_v1;
  only_v1.EnableVersions({{"batch", "v1"}});
  auto r = p.NewRESTStorage(only_v1, getter);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_TRUE(r->second);
  // This refers into r, so the checks through it must come before r is assigned again below.
  const groupkind::GroupStorage& g = r->first;
  EXPECT_EQ(g.VersionedResourcesStorageMap.size(), 1u);
  EXPECT_EQ(Paths(g.VersionedResourcesStorageMap.at("v1")), (std::vector<std::string>{"jobs", "jobs/status"}));
  EXPECT_EQ(g.PreferredVersion, (groupkind::schema::GroupVersion{"batch", "v1"}));
  // No scheduled-job kinds may be recorded when v2alpha1 is off.
  EXPECT_TRUE(g.SubresourceGroupVersionKind.empty());

  storage::ResourceConfig both;
  both.EnableVersions({{"batch", "v1"}, {"batch", "v2alpha1"}});
  r = p.NewRESTStorage(both, getter);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  const groupkind::GroupStorage& b = r->first;
  const auto& alpha = b.VersionedResourcesStorageMap.at("v2alpha1");
  EXPECT_EQ(Paths(alpha),
            (std::vector<std::string>{"cronjobs", "cronjobs/status", "scheduledjobs", "scheduledjobs/status"}));
  // Compares the storages themselves: both names must lead to one object, not to two built alike.
  EXPECT_EQ(alpha.at("cronjobs"), alpha.at("scheduledjobs"));
  // v1 stays preferred with both versions enabled, although the provider names v2alpha1 first.
  EXPECT_EQ(b.PreferredVersion, (groupkind::schema::GroupVersion{"batch", "v1"}));
  EXPECT_EQ(b.SubresourceGroupVersionKind.at("scheduledjobs/status").Kind, "ScheduledJob");
}

}  // namespace
}  // namespace unicorv::pkg::registry::batch::rest
