// The extensions provider: the replication-controller paths are served in a
// switched-on version even when none of its resources is enabled.
#include "pkg/registry/extensions/rest/storage_extensions.h"

#include <gtest/gtest.h>

#include "pkg/api/types.h"
#include "pkg/registry/core/corestore/store.h"
#include "pkg/registry/core/corestore/strategy.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::extensions::rest {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace grouptest = ::unicorv::pkg::registry::grouptest;
namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace storage = ::unicorv::server::server::storage;
namespace api = ::unicorv::pkg::api;

// Both checks return an empty error list, so this strategy refuses nothing. That is enough here,
// because the test only looks at which paths are served and never writes a controller.
class Plain final : public corestore::Strategy<api::ReplicationController> {
 protected:
  corestore::FieldErrorList ValidateNew(const corestore::Context&, api::ReplicationController&) const override {
    return {};
  }
  corestore::FieldErrorList ValidateChange(const corestore::Context&, api::ReplicationController&,
                                           api::ReplicationController&) const override {
    return {};
  }
};

TEST(ExtensionsProvider, ControllerScaleWhateverTheConfiguration) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  // The null first argument means there is no endpoint server, which is why the hook's function is
  // expected to be null further down. The lambda takes the place of the core group's store factory
  // and builds its store from whatever options getter it is handed.
  RESTStorageProvider p(nullptr, ClientLister, [](auto getter) -> base::Result<std::shared_ptr<const corestore::Store>> {
    auto cfg = corestore::ConfigFor("replicationcontrollers", std::make_shared<const Plain>());
    cfg.new_func = [] { return machinery::runtime::MakeObject(api::ReplicationController{}); };
    cfg.new_list_func = [] { return machinery::runtime::MakeObject(api::ReplicationControllerList{}); };
    cfg.attrs = server::registry::corestore::MakeAttrFunc(
        server::registry::corestore::AttrSpec<api::ReplicationController>{"not a controller", true});
    // A failed build passes its status on. On success the REST pointer is converted to a pointer
    // to const Store, the type ControllerStoreFactory must return.
    auto r = corestore::NewREST(std::move(getter), cfg);
    if (!r.ok()) return r.status();
    return std::shared_ptr<const corestore::Store>(*r);
  });
  storage::ResourceConfig config;
  config.EnableVersions({{"extensions", "v1beta1"}});
  // Both spellings of the policies' resource have to be switched off, since either one alone keeps
  // the plural path. The replication controllers are left out of the list because the
  // configuration has no say over them.
  config.DisableResources({{"extensions", "v1beta1", "daemonsets"}, {"extensions", "v1beta1", "deployments"},
                           {"extensions", "v1beta1", "ingresses"}, {"extensions", "v1beta1", "replicasets"},
                           {"extensions", "v1beta1", "networkpolicies"}, {"extensions", "v1beta1", "podsecuritypolicy"},
                           {"extensions", "v1beta1", "podsecuritypolicies"}, {"extensions", "v1beta1", "thirdpartyresources"}});
  auto r = p.NewRESTStorage(config, grouptest::Options(hoard, {{"extensions", "v1beta1"}}));
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  // The version must have an entry although none of its resources is enabled; `at` throws if it
  // has none.
  const auto& m = r->first.VersionedResourcesStorageMap.at("v1beta1");
  std::vector<std::string> paths;
  // The paths are compared as a vector, so exactly these two must appear, in the map's iteration
  // order.
  for (const auto& [path, s] : m) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"replicationcontrollers", "replicationcontrollers/scale"}));
  auto hook = p.PostStartHook();
  ASSERT_TRUE(hook.ok());
  // The name is reported even without an endpoint server; only the function is null.
  EXPECT_EQ(hook->first, "extensions/third-party-resources");
  EXPECT_EQ(hook->second, nullptr);
}

// Either spelling of the policies' resource switches the plural path on.
TEST(ExtensionsProvider, PodSecurityPoliciesBySingularOrPlural) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  RESTStorageProvider p(nullptr, ClientLister, nullptr);
  struct Case {
    std::vector<std::string> disabled;
    bool served;
  };
  // With only "podsecuritypolicies" disabled, the singular name is still enabled and the plural
  // path stays. It goes only when both names are disabled, as in the last case.
  for (const Case& c : {Case{{}, true}, Case{{"podsecuritypolicies"}, true}, Case{{"podsecuritypolicy"}, true},
                        Case{{"podsecuritypolicy", "podsecuritypolicies"}, false}}) {
    storage::ResourceConfig config;
    config.EnableVersions({{"extensions", "v1beta1"}});
    // The first case disables nothing, so this loop makes no call and the version's own setting
    // decides.
    for (const auto& d : c.disabled) config.DisableResources({{"extensions", "v1beta1", d}});
    auto r = p.NewRESTStorage(config, grouptest::Options(hoard, {{"extensions", "v1beta1"}}));
    ASSERT_TRUE(r.ok()) << r.status().ToString();
    const auto& m = r->first.VersionedResourcesStorageMap.at("v1beta1");
    EXPECT_EQ(m.count("podsecuritypolicies") == 1, c.served) << ::testing::PrintToString(c.disabled);
    // The singular name is a configuration switch only and must never turn up as a path, not even
    // in the cases where it is enabled.
    EXPECT_EQ(m.count("podsecuritypolicy"), 0u);
  }
}

}  // namespace
}  // namespace unicorv::pkg::registry::extensions::rest
