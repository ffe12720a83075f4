/*
 * Serves the three access review resources of one API group, provided there is an authorizer.
 * NewRESTStorage gives BuildGroup a callback that runs VersionStorage, which adds a storage object
 * for each resource enabled in that version. The storages are separate objects that share the
 * provider's authorizer.
 */
#include "pkg/registry/authorization/rest/storage_authorization.h"

#include "pkg/registry/authorization/localsubjectaccessreview/storage.h"
#include "pkg/registry/authorization/selfsubjectaccessreview/storage.h"
#include "pkg/registry/authorization/subjectaccessreview/storage.h"

namespace unicorv::pkg::registry::authorization::rest {

namespace {

using Getter = std::shared_ptr<const server::registry::generic::RESTOptionsGetter>;

// Each resource is tested on its own, so disabling one leaves the other two in the map; with none
// enabled the map is empty and the result still ok.
base::Result<groupkind::StorageMap> VersionStorage(const groupkind::schema::GroupVersion& gv,
                                                   const groupkind::ResourceConfig& config, const Getter& getter, const std::shared_ptr<const server::authorization::authorizer::Authorizer>& authorizer) {
  groupkind::StorageMap m;
  if (groupkind::Enabled(config, gv, "subjectaccessreviews")) {
    auto s = base::Result<std::shared_ptr<authorization::subjectaccessreview::REST>>(std::make_shared<authorization::subjectaccessreview::REST>(authorizer));
    if (!s.ok()) return s.status();
    m["subjectaccessreviews"] = *s;
  }
  if (groupkind::Enabled(config, gv, "selfsubjectaccessreviews")) {
    auto s = base::Result<std::shared_ptr<authorization::selfsubjectaccessreview::REST>>(std::make_shared<authorization::selfsubjectaccessreview::REST>(authorizer));
    if (!s.ok()) return s.status();
    m["selfsubjectaccessreviews"] = *s;
  }
  if (groupkind::Enabled(config, gv, "localsubjectaccessreviews")) {
    auto s = base::Result<std::shared_ptr<authorization::localsubjectaccessreview::REST>>(std::make_shared<authorization::localsubjectaccessreview::REST>(authorizer));
    if (!s.ok()) return s.status();
    m["localsubjectaccessreviews"] = *s;
  }
  return m;
}

}  // namespace

// Configs enable versions by group name, so they have to use exactly this string.
std::string RESTStorageProvider::GroupName() const { return "authorization.cvz.internal"; }

base::Result<std::pair<groupkind::GroupStorage, bool>> RESTStorageProvider::NewRESTStorage(
    const groupkind::ResourceConfig& config, std::shared_ptr<const server::registry::generic::RESTOptionsGetter> getter) const {
  // The review storages call the authorizer without testing it, so a null one must stop here. An
  // empty group with false means not served, which is different from an error.
  if (!authorizer_) return std::pair{groupkind::GroupStorage{}, false};
  // Captures config and getter by reference, so the callback is valid only while this call runs.
  auto g = groupkind::BuildGroup(GroupName(), {"v1beta1", "v1"}, config, [&](const groupkind::schema::GroupVersion& gv) {
    return VersionStorage(gv, config, getter, authorizer_);
  });
  if (!g.ok()) return g.status();
  return std::pair{std::move(*g), true};
}

}  // namespace unicorv::pkg::registry::authorization::rest
