// The apps provider: its deployments are the extensions group's, so a
// deployment created through one group is read through the other.
#include "pkg/registry/apps/rest/storage_apps.h"

#include <gtest/gtest.h>

#include "machinery/runtime/object.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/registry/extensions/rest/storage_extensions.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"

namespace unicorv::pkg::registry::apps::rest {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;
namespace storage = ::unicorv::server::server::storage;
namespace srest = ::unicorv::server::registry::rest;
namespace ext = ::unicorv::pkg::apis::extensions;

// Builds both groups over one backing store, then writes through one and reads through the other.
TEST(AppsProvider, DeploymentsAreSharedWithTheExtensionsGroup) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  // One getter serves both providers and must list both groups, since each asks it for its own
  // resources.
  auto getter = grouptest::Options(hoard, {{"extensions", "v1beta1"}, {"apps", "v1beta1"}});
  storage::ResourceConfig config;
  // Versions are switched on explicitly, so the paths checked below don't hang on defaults.
  config.EnableVersions({{"apps", "v1beta1"}, {"extensions", "v1beta1"}});
  auto a = RESTStorageProvider().NewRESTStorage(config, getter);
  auto e = extensions::rest::RESTStorageProvider().NewRESTStorage(config, getter);
  ASSERT_TRUE(a.ok() && e.ok());
  const auto& apps = a->first.VersionedResourcesStorageMap.at("v1beta1");
  const auto& exts = e->first.VersionedResourcesStorageMap.at("v1beta1");
  for (const char* path : {"deployments", "deployments/status", "deployments/scale", "deployments/rollback",
                           "statefulsets", "statefulsets/status", "controllerrevisions"}) {
    // Uses count, as a missing path then fails with its name instead of throwing from at().
    EXPECT_EQ(apps.count(path), 1u) << path;
  }
  // The two groups hold separate storage objects, so the sharing shown below has to come from the
  // stored data.
  EXPECT_NE(apps.at("deployments"), exts.at("deployments"));

  ext::Deployment d;
  d.ObjectMeta.Name = "web";
  d.ObjectMeta.Namespace = "ns";
  d.Spec.Replicas = 1;
  // The selector is optional and must be created before it is filled; its labels have to match
  // those of the template below.
  d.Spec.Selector.emplace().MatchLabels = {{"app", "web"}};
  d.Spec.Template = grouptest::ValidTemplate({{"app", "web"}});
  d.Spec.Strategy.Type = ext::kRecreateDeploymentStrategyType;
  auto ctx = registrytest::NamespaceContext("ns");
  // The map holds a general storage type, so the cast asks for the create interface. It would
  // yield null if the storage did not offer it.
  auto [out, err] = std::dynamic_pointer_cast<srest::Creater>(apps.at("deployments"))
                        ->Create(ctx, machinery::runtime::MakeObject(d), false);
  ASSERT_FALSE(err) << err.Text();
  auto [got, gerr] = std::dynamic_pointer_cast<srest::Getter>(exts.at("deployments"))->Get(ctx, "web", {});
  ASSERT_FALSE(gerr) << gerr.Text();
  // The UID is compared because a name alone could belong to two separate objects.
  EXPECT_EQ(got->As<ext::Deployment>()->ObjectMeta.UID, out->As<ext::Deployment>()->ObjectMeta.UID);
}

}  // namespace
}  // namespace unicorv::pkg::registry::apps::rest
