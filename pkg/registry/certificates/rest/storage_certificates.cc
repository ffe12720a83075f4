/*
 * Assembles the certificates API group: for each version it maps resource paths to storages,
 * leaving out what the configuration disables. BuildGroup drives this by calling VersionStorage
 * through a lambda, and an error from building a storage is passed up as a status.
 */
#include "pkg/registry/certificates/rest/storage_certificates.h"

#include "pkg/registry/certificates/certificates/storage/storage.h"

namespace unicorv::pkg::registry::certificates::rest {

namespace {

using Getter = std::shared_ptr<const server::registry::generic::RESTOptionsGetter>;

base::Result<groupkind::StorageMap> VersionStorage(const groupkind::schema::GroupVersion& gv,
                                                   const groupkind::ResourceConfig& config, const Getter& getter) {
  groupkind::StorageMap m;
  // The subresources follow the main resource's switch. When it is off, no storage is built and
  // the map stays empty.
  if (groupkind::Enabled(config, gv, "certificatesigningrequests")) {
    auto s = ::unicorv::pkg::registry::certificates::certificates::storage::NewREST(getter);
    if (!s.ok()) return s.status();
    m["certificatesigningrequests"] = s->CSR;
    m["certificatesigningrequests/status"] = s->Status;
    m["certificatesigningrequests/approval"] = s->Approval;
  }
  return m;
}

}  // namespace

std::string RESTStorageProvider::GroupName() const { return "certificates.cvz.internal"; }

base::Result<std::pair<groupkind::GroupStorage, bool>> RESTStorageProvider::NewRESTStorage(
    const groupkind::ResourceConfig& config, std::shared_ptr<const server::registry::generic::RESTOptionsGetter> getter) const {
  // The lambda holds config and getter by reference, so it must not be called after this method
  // returns.
  auto g = groupkind::BuildGroup(GroupName(), {"v1beta1"}, config, [&](const groupkind::schema::GroupVersion& gv) {
    return VersionStorage(gv, config, getter);
  });
  if (!g.ok()) return g.status();
  return std::pair{std::move(*g), true};
}

}  // namespace unicorv::pkg::registry::certificates::rest
