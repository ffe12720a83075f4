/*
 * Builds the RBAC group's REST storage and hands that same storage to the start-up hook that
 * reconciles the built-in roles. NewRESTStorage has to succeed before PostStartHook is called,
 * because the hook is made from what the former leaves in storage_. Both methods are const, so
 * storage_ is mutable and is touched under mu_.
 */
#include "pkg/master/rbac_provider.h"

#include "machinery/api/errors/errors.h"
#include "pkg/apis/rbac/types.h"
#include "pkg/master/controller.h"
#include "pkg/registry/rbac/rest/bootstrap.h"

namespace unicorv::pkg::master {

namespace groupkind = ::unicorv::pkg::registry::groupkind;
namespace rbacrest = ::unicorv::pkg::registry::rbac::rest;
namespace apierrors = ::unicorv::machinery::api::errors;

std::string RBACProvider::GroupName() const { return pkg::apis::rbac::kGroupName; }

base::Result<std::pair<groupkind::GroupStorage, bool>> RBACProvider::NewRESTStorage(
    const groupkind::ResourceConfig& config,
    std::shared_ptr<const server::registry::generic::RESTOptionsGetter> getter) const {
  UNICORV_ASSIGN_OR_RETURN(auto storage, pkg::registry::rbac::NewStorage(getter, authorizer_));
  auto built = groupkind::BuildGroup(
      GroupName(), {"v1alpha1", "v1beta1"}, config,
      [&](const groupkind::schema::GroupVersion& gv) -> base::Result<groupkind::StorageMap> {
        groupkind::StorageMap m;
        for (const auto& [resource, s] : storage.served) {
          if (groupkind::Enabled(config, gv, resource)) m[resource] = s;
        }
        return m;
      });
  if (!built.ok()) return built.status();
  {
    // Saved only after a successful build, so a failed call leaves the earlier storage in place.
    // The builder above reads storage by reference, so the move has to come after it.
    base::MutexLock l(mu_);
    storage_ = std::move(storage);
  }
  bool any = !built->VersionedResourcesStorageMap.empty();
  return std::pair{std::move(*built), any};
}

base::Result<std::pair<std::string, server::server::PostStartHookFunc>> RBACProvider::PostStartHook() const {
  base::MutexLock l(mu_);
  auto loopback = loopback_;
  auto ensure = [loopback](const std::string& ns) -> rbacrest::Error {
    auto client = CoreClient::NewForConfig(*loopback);
    if (!client.ok()) return client.status();
    auto namespaces = (*client)->Namespaces();
    // Any error from Get, not just a missing namespace, leads on to Create, whose error is then
    // the one reported.
    if (auto [got, err] = namespaces.Get(ns, {}); !err) return {};
    api::Namespace n;
    n.ObjectMeta.Name = ns;
    auto [created, err] = namespaces.Create(n);
    // The namespace may have appeared between Get and Create; that counts as success.
    if (err && !apierrors::IsAlreadyExists(err)) return err;
    return {};
  };
  return std::pair<std::string, server::server::PostStartHookFunc>{
      rbacrest::kPostStartHookName, rbacrest::PostStartHook(rbacrest::OptionsFor(*storage_, ensure))};
}

}  // namespace unicorv::pkg::master
