/*
 * Builds the storage of the apps group for its one version, v1beta1. For that version,
 * VersionStorage maps each enabled resource and its subresources to a storage object, and
 * NewRESTStorage wraps the result for the caller. Deployments come from the extensions package, so
 * both groups work on the same stored deployments.
 */
#include "pkg/registry/apps/rest/storage_apps.h"

#include "pkg/registry/apps/controllerrevision/storage/storage.h"
#include "pkg/registry/apps/statefulset/storage/storage.h"
#include "pkg/registry/extensions/deployment/storage/storage.h"

namespace unicorv::pkg::registry::apps::rest {

namespace {

using Getter = std::shared_ptr<const server::registry::generic::RESTOptionsGetter>;

base::Result<groupkind::StorageMap> VersionStorage(const groupkind::schema::GroupVersion& gv,
                                                   const groupkind::ResourceConfig& config, const Getter& getter) {
  groupkind::StorageMap m;
  // One switch governs all four paths: status, rollback and scale have no check of their own and
  // come and go with the main resource.
  if (groupkind::Enabled(config, gv, "deployments")) {
    auto s = ::unicorv::pkg::registry::extensions::deployment::storage::NewStorage(getter);
    if (!s.ok()) return s.status();
    m["deployments"] = s->Deployment;
    m["deployments/status"] = s->Status;
    m["deployments/rollback"] = s->Rollback;
    m["deployments/scale"] = s->Scale;
  }
  if (groupkind::Enabled(config, gv, "statefulsets")) {
    auto s = ::unicorv::pkg::registry::apps::statefulset::storage::NewREST(getter);
    // An early return drops the map, so a caller never receives a half-filled one.
    if (!s.ok()) return s.status();
    m["statefulsets"] = s->main;
    m["statefulsets/status"] = s->status;
  }
  if (groupkind::Enabled(config, gv, "controllerrevisions")) {
    auto s = ::unicorv::pkg::registry::apps::controllerrevision::storage::NewREST(getter);
    if (!s.ok()) return s.status();
    // Has a single path, as this kind has no status storage.
    m["controllerrevisions"] = *s;
  }
  return m;
}

}  // namespace

std::string RESTStorageProvider::GroupName() const { return "apps"; }

base::Result<std::pair<groupkind::GroupStorage, bool>> RESTStorageProvider::NewRESTStorage(
    const groupkind::ResourceConfig& config, std::shared_ptr<const server::registry::generic::RESTOptionsGetter> getter) const {
  auto g = groupkind::BuildGroup(GroupName(), {"v1beta1"}, config, [&](const groupkind::schema::GroupVersion& gv) {
    // Both captured names are references, so the callback is valid only while this call runs.
    return VersionStorage(gv, config, getter);
  });
  if (!g.ok()) return g.status();
  return std::pair{std::move(*g), true};
}

}  // namespace unicorv::pkg::registry::apps::rest
