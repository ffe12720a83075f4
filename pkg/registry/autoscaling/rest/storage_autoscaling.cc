/*
 * Assembles the storages of the autoscaling API group. BuildGroup gets the candidate versions and
 * a callback that makes the storage map for one version, and a failure comes back as the status of
 * the whole call.
 */
#include "pkg/registry/autoscaling/rest/storage_autoscaling.h"

#include "pkg/registry/autoscaling/horizontalpodautoscaler/storage/storage.h"

namespace unicorv::pkg::registry::autoscaling::rest {

namespace {

using Getter = std::shared_ptr<const server::registry::generic::RESTOptionsGetter>;

// The version matters only to the Enabled check, so v2alpha1 and v1 get the same two paths, each
// version from its own NewREST call. A disabled resource gives an empty map, not an error.
base::Result<groupkind::StorageMap> VersionStorage(const groupkind::schema::GroupVersion& gv,
                                                   const groupkind::ResourceConfig& config, const Getter& getter) {
  groupkind::StorageMap m;
  if (groupkind::Enabled(config, gv, "horizontalpodautoscalers")) {
    auto s = ::unicorv::pkg::registry::autoscaling::horizontalpodautoscaler::storage::NewREST(getter);
    if (!s.ok()) return s.status();
    m["horizontalpodautoscalers"] = s->main;
    m["horizontalpodautoscalers/status"] = s->status;
  }
  return m;
}

}  // namespace

std::string RESTStorageProvider::GroupName() const { return "autoscaling"; }

base::Result<std::pair<groupkind::GroupStorage, bool>> RESTStorageProvider::NewRESTStorage(
    const groupkind::ResourceConfig& config, std::shared_ptr<const server::registry::generic::RESTOptionsGetter> getter) const {
  auto g = groupkind::BuildGroup(GroupName(), {"v2alpha1", "v1"}, config, [&](const groupkind::schema::GroupVersion& gv) {
    return VersionStorage(gv, config, getter);
  });
  if (!g.ok()) return g.status();
  return std::pair{std::move(*g), true};
}

}  // namespace unicorv::pkg::registry::autoscaling::rest
