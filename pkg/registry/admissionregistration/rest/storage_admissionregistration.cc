/*
 * Builds the storage of the admission registration group for its one version, v1alpha1.
 * NewRESTStorage hands BuildGroup a callback, which fills a map from resource path to storage with
 * the resources that the configuration enables. The first storage that fails to build ends the
 * work, and its status travels up through both functions.
 */
#include "pkg/registry/admissionregistration/rest/storage_admissionregistration.h"

#include "pkg/registry/admissionregistration/externaladmissionhookconfiguration/storage/storage.h"
#include "pkg/registry/admissionregistration/initializerconfiguration/storage/storage.h"

namespace unicorv::pkg::registry::admissionregistration::rest {

namespace {

using Getter = std::shared_ptr<const server::registry::generic::RESTOptionsGetter>;

base::Result<groupkind::StorageMap> VersionStorage(const groupkind::schema::GroupVersion& gv,
                                                   const groupkind::ResourceConfig& config, const Getter& getter) {
  groupkind::StorageMap m;
  // A disabled resource gets no map entry, and its storage is never built.
  if (groupkind::Enabled(config, gv, "initializerconfigurations")) {
    auto s = ::unicorv::pkg::registry::admissionregistration::initializerconfiguration::storage::NewREST(getter);
    if (!s.ok()) return s.status();
    m["initializerconfigurations"] = *s;
  }
  if (groupkind::Enabled(config, gv, "externaladmissionhookconfigurations")) {
    auto s = ::unicorv::pkg::registry::admissionregistration::externaladmissionhookconfiguration::storage::NewREST(getter);
    if (!s.ok()) return s.status();
    m["externaladmissionhookconfigurations"] = *s;
  }
  return m;
}

}  // namespace

std::string RESTStorageProvider::GroupName() const { return "admissionregistration.cvz.internal"; }

base::Result<std::pair<groupkind::GroupStorage, bool>> RESTStorageProvider::NewRESTStorage(
    const groupkind::ResourceConfig& config, std::shared_ptr<const server::registry::generic::RESTOptionsGetter> getter) const {
  auto g = groupkind::BuildGroup(GroupName(), {"v1alpha1"}, config, [&](const groupkind::schema::GroupVersion& gv) {
    // The callback holds config and getter by reference, so it must not be kept beyond this call.
    return VersionStorage(gv, config, getter);
  });
  if (!g.ok()) return g.status();
  // The flag is true on every success, even if the configuration switched both resources off.
  return std::pair{std::move(*g), true};
}

}  // namespace unicorv::pkg::registry::admissionregistration::rest
