/*
 * Builds the REST storage of the storage group, which is offered in two versions. Both versions go
 * through the same VersionStorage callback, and the resource configuration decides for each
 * whether storage classes appear.
 */
#include "pkg/registry/storage/rest/storage_storage.h"

#include "pkg/registry/storage/storageclass/storage/storage.h"

namespace unicorv::pkg::registry::storage::rest {

namespace {

using Getter = std::shared_ptr<const server::registry::generic::RESTOptionsGetter>;

base::Result<groupkind::StorageMap> VersionStorage(const groupkind::schema::GroupVersion& gv,
                                                   const groupkind::ResourceConfig& config, const Getter& getter) {
  groupkind::StorageMap m;
  if (groupkind::Enabled(config, gv, "storageclasses")) {
    // Each call makes a new REST object, so two enabled versions don't share one, though both come
    // from the same getter.
    auto s = ::unicorv::pkg::registry::storage::storageclass::storage::NewREST(getter);
    if (!s.ok()) return s.status();
    m["storageclasses"] = *s;
  }
  return m;
}

}  // namespace

std::string RESTStorageProvider::GroupName() const { return "storage.cvz.internal"; }

base::Result<std::pair<groupkind::GroupStorage, bool>> RESTStorageProvider::NewRESTStorage(
    const groupkind::ResourceConfig& config, std::shared_ptr<const server::registry::generic::RESTOptionsGetter> getter) const {
  // A resource added to VersionStorage shows up under both versions unless it checks gv itself.
  auto g = groupkind::BuildGroup(GroupName(), {"v1beta1", "v1"}, config, [&](const groupkind::schema::GroupVersion& gv) {
    return VersionStorage(gv, config, getter);
  });
  if (!g.ok()) return g.status();
  return std::pair{std::move(*g), true};
}

}  // namespace unicorv::pkg::registry::storage::rest
