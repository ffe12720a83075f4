/*
 * Gathers the storages of the extensions group into a map for each version, keyed by paths such as
 * "deployments/scale". NewRESTStorage has BuildGroup call VersionStorage, which opens the stores
 * of the enabled resources, and then adds the replication controller paths if a factory for them
 * was given. The provider also hands out a post-start hook for third party resources. A store that
 * cannot be opened ends the build with its status.
 */
#include "pkg/registry/extensions/rest/storage_extensions.h"

#include "pkg/registry/extensions/controller/storage/storage.h"
#include "pkg/registry/extensions/daemonset/storage/storage.h"
#include "pkg/registry/extensions/deployment/storage/storage.h"
#include "pkg/registry/extensions/ingress/storage/storage.h"
#include "pkg/registry/extensions/networkpolicy/storage/storage.h"
#include "pkg/registry/extensions/podsecuritypolicy/storage/storage.h"
#include "pkg/registry/extensions/replicaset/storage/storage.h"
#include "pkg/registry/extensions/thirdpartyresource/storage/storage.h"

namespace unicorv::pkg::registry::extensions::rest {

namespace {

using Getter = std::shared_ptr<const server::registry::generic::RESTOptionsGetter>;

// Opens a store only when its resource is enabled, so a disabled one costs nothing and has no
// path. On the first failure the map built so far is dropped and the caller gets just the status.
base::Result<groupkind::StorageMap> VersionStorage(const groupkind::schema::GroupVersion& gv,
                                                   const groupkind::ResourceConfig& config, const Getter& getter) {
  groupkind::StorageMap m;
  if (groupkind::Enabled(config, gv, "daemonsets")) {
    auto s = ::unicorv::pkg::registry::extensions::daemonset::storage::NewREST(getter);
    if (!s.ok()) return s.status();
    // The keys are the paths served: the plain name is the resource itself, and the part after the
    // slash names a subresource. Both come from one check, so turning a resource off removes its
    // subresources too.
    m["daemonsets"] = s->main;
    m["daemonsets/status"] = s->status;
  }
  if (groupkind::Enabled(config, gv, "deployments")) {
    auto s = ::unicorv::pkg::registry::extensions::deployment::storage::NewStorage(getter);
    if (!s.ok()) return s.status();
    m["deployments"] = s->Deployment;
    m["deployments/status"] = s->Status;
    m["deployments/rollback"] = s->Rollback;
    m["deployments/scale"] = s->Scale;
  }
  if (groupkind::Enabled(config, gv, "ingresses")) {
    auto s = ::unicorv::pkg::registry::extensions::ingress::storage::NewREST(getter);
    if (!s.ok()) return s.status();
    m["ingresses"] = s->main;
    m["ingresses/status"] = s->status;
  }
  if (groupkind::Enabled(config, gv, "replicasets")) {
    auto s = ::unicorv::pkg::registry::extensions::replicaset::storage::NewStorage(getter);
    if (!s.ok()) return s.status();
    m["replicasets"] = s->ReplicaSet;
    m["replicasets/status"] = s->Status;
    m["replicasets/scale"] = s->Scale;
  }
  if (groupkind::Enabled(config, gv, "networkpolicies")) {
    auto s = ::unicorv::pkg::registry::extensions::networkpolicy::storage::NewREST(getter);
    if (!s.ok()) return s.status();
    m["networkpolicies"] = *s;
  }
  // Either spelling enables the policies; the path is the plural.
  if (groupkind::Enabled(config, gv, "podsecuritypolicy") || groupkind::Enabled(config, gv, "podsecuritypolicies")) {
    auto s = ::unicorv::pkg::registry::extensions::podsecuritypolicy::storage::NewREST(getter);
    if (!s.ok()) return s.status();
    // The key stays the plural whichever spelling was enabled, and enabling both still gives one
    // store.
    m["podsecuritypolicies"] = *s;
  }
  if (groupkind::Enabled(config, gv, "thirdpartyresources")) {
    auto s = ::unicorv::pkg::registry::extensions::thirdpartyresource::storage::NewREST(getter);
    if (!s.ok()) return s.status();
    m["thirdpartyresources"] = *s;
  }
  return m;
}

}  // namespace

// The third party interface decides whether there is a hook at all; without one, hook_ is null and
// the lister is not used. The test of the pointer is complete before the pointer is moved from.
RESTStorageProvider::RESTStorageProvider(std::shared_ptr<ResourceInterface> third_party, ThirdPartyHook::ListerFactory lister,
                                         ControllerStoreFactory controllers)
    : hook_(third_party ? std::make_shared<ThirdPartyHook>(std::move(third_party), std::move(lister)) : nullptr),
      controllers_(std::move(controllers)) {}

base::Result<std::pair<std::string, server::server::PostStartHookFunc>> RESTStorageProvider::PostStartHook() const {
  // Having no hook is not an error: the caller gets the name with an empty function and must check
  // for that before calling it.
  if (!hook_) return std::pair<std::string, server::server::PostStartHookFunc>{ThirdPartyHook::kName, nullptr};
  // The function holds its own share of the hook, so it can still run after the provider is gone.
  return std::pair<std::string, server::server::PostStartHookFunc>{
      ThirdPartyHook::kName, [hook = hook_](const server::server::PostStartHookContext& ctx) { return hook->Run(ctx); }};
}

std::string RESTStorageProvider::GroupName() const { return "extensions"; }

base::Result<std::pair<groupkind::GroupStorage, bool>> RESTStorageProvider::NewRESTStorage(
    const groupkind::ResourceConfig& config, std::shared_ptr<const server::registry::generic::RESTOptionsGetter> getter) const {
  // The function borrows config and getter by reference, so it must not be kept beyond this call.
  auto g = groupkind::BuildGroup(GroupName(), {"v1beta1"}, config, [&](const groupkind::schema::GroupVersion& gv) {
    return VersionStorage(gv, config, getter);
  });
  if (!g.ok()) return g.status();
  // These paths depend on the factory alone and are not checked against config. They go into each
  // version already in the map, so if there is none, nothing is added.
  if (controllers_) {
    for (auto& [version, m] : g->VersionedResourcesStorageMap) {
      // Called once per version, and checked before use because the storage below is built on the
      // opened store.
      auto store = controllers_(getter);
      if (!store.ok()) return store.status();
      auto c = ::unicorv::pkg::registry::extensions::controller::storage::NewStorage(*store);
      m["replicationcontrollers"] = c.ReplicationController;
      m["replicationcontrollers/scale"] = c.Scale;
    }
  }
  return std::pair{std::move(*g), true};
}

}  // namespace unicorv::pkg::registry::extensions::rest
