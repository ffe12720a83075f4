/*
 * Builds the token review storages of one API group, with a storage map for each version.
 * NewRESTStorage gives BuildGroup a callback that runs VersionStorage, which fills the map of a
 * single version with what the config enables there. The storages share the provider's
 * authenticator.
 */
#include "pkg/registry/authentication/rest/storage_authentication.h"

#include "pkg/registry/authentication/tokenreview/storage.h"

namespace unicorv::pkg::registry::authentication::rest {

namespace {

using Getter = std::shared_ptr<const server::registry::generic::RESTOptionsGetter>;

base::Result<groupkind::StorageMap> VersionStorage(const groupkind::schema::GroupVersion& gv,
                                                   const groupkind::ResourceConfig& config, const Getter& getter, const std::shared_ptr<const server::authentication::authenticator::Token>& authenticator) {
  groupkind::StorageMap m;
  // A disabled resource only leaves its key out: the map is still returned, perhaps empty, and
  // that is no error.
  if (groupkind::Enabled(config, gv, "tokenreviews")) {
    auto s = base::Result<std::shared_ptr<authentication::tokenreview::REST>>(std::make_shared<authentication::tokenreview::REST>(authenticator));
    if (!s.ok()) return s.status();
    m["tokenreviews"] = *s;
  }
  return m;
}

}  // namespace

std::string RESTStorageProvider::GroupName() const { return "authentication.cvz.internal"; }

// The second value is true even with a null authenticator: the group stays served, and the review
// storage itself then answers with 503.
base::Result<std::pair<groupkind::GroupStorage, bool>> RESTStorageProvider::NewRESTStorage(
    const groupkind::ResourceConfig& config, std::shared_ptr<const server::registry::generic::RESTOptionsGetter> getter) const {
  auto g = groupkind::BuildGroup(GroupName(), {"v1beta1", "v1"}, config, [&](const groupkind::schema::GroupVersion& gv) {
    return VersionStorage(gv, config, getter, authenticator_);
  });
  if (!g.ok()) return g.status();
  return std::pair{std::move(*g), true};
}

}  // namespace unicorv::pkg::registry::authentication::rest
