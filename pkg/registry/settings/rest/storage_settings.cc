/*
 * Builds the REST storage of the settings group. The provider hands BuildGroup a callback that
 * makes the resource map for a given version, and a failure in any step is returned as its status.
 */
#include "pkg/registry/settings/rest/storage_settings.h"

#include "pkg/registry/settings/podpreset/storage/storage.h"

namespace unicorv::pkg::registry::settings::rest {

namespace {

using Getter = std::shared_ptr<const server::registry::generic::RESTOptionsGetter>;

// A disabled resource is no error: the map just comes back empty.
base::Result<groupkind::StorageMap> VersionStorage(const groupkind::schema::GroupVersion& gv,
                                                   const groupkind::ResourceConfig& config, const Getter& getter) {
  groupkind::StorageMap m;
  if (groupkind::Enabled(config, gv, "podpresets")) {
    auto s = ::unicorv::pkg::registry::settings::podpreset::storage::NewREST(getter);
    if (!s.ok()) return s.status();
    m["podpresets"] = *s;
  }
  return m;
}

}  // namespace

std::string RESTStorageProvider::GroupName() const { return "settings.cvz.internal"; }

base::Result<std::pair<groupkind::GroupStorage, bool>> RESTStorageProvider::NewRESTStorage(
    const groupkind::ResourceConfig& config, std::shared_ptr<const server::registry::generic::RESTOptionsGetter> getter) const {
  // The callback captures by reference, so it must not be kept beyond this call.
  auto g = groupkind::BuildGroup(GroupName(), {"v1alpha1"}, config, [&](const groupkind::schema::GroupVersion& gv) {
    return VersionStorage(gv, config, getter);
  });
  if (!g.ok()) return g.status();
  // The flag is true on every success, even when podpresets is disabled.
  return std::pair{std::move(*g), true};
}

}  // namespace unicorv::pkg::registry::settings::rest
