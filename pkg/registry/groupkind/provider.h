// The storage provider of an API group: from the resource configuration,
// which versions and resources to serve, and the storage of each resource
// path per served version. The server assembly copies the result into the
// group's API record and installs it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "machinery/runtime/schema/group_version.h"
#include "server/registry/generic/options.h"
#include "server/registry/rest/rest.h"
#include "server/server/storage/resource_config.h"

namespace unicorv::pkg::registry::groupkind {

namespace schema = ::unicorv::machinery::runtime::schema;
using ResourceConfig = ::unicorv::server::server::storage::APIResourceConfigSource;
using StorageMap = std::map<std::string, std::shared_ptr<server::registry::rest::Storage>>;

struct GroupStorage {
  std::string Group;
  // The last served version in the provider's order.
  std::optional<schema::GroupVersion> PreferredVersion;
  // Version name to resource path ("deployments/status") to storage.
  std::map<std::string, StorageMap> VersionedResourcesStorageMap;
  // Resource path to the kind its endpoint reports, where it differs.
  std::map<std::string, schema::GroupVersionKind> SubresourceGroupVersionKind;
};

class RESTStorageProvider {
 public:
  virtual ~RESTStorageProvider() = default;
  virtual std::string GroupName() const = 0;
  // The group's storage and whether to serve it; a storage that cannot be
  // completed is an error (start-up stops on it).
  virtual base::Result<std::pair<GroupStorage, bool>> NewRESTStorage(
      const ResourceConfig& config, std::shared_ptr<const server::registry::generic::RESTOptionsGetter> getter) const = 0;
};

// Whether `resource` of `gv` is served.
inline bool Enabled(const ResourceConfig& config, const schema::GroupVersion& gv, const std::string& resource) {
  return config.ResourceEnabled(gv.WithResource(resource));
}

// Walks `versions` in order and builds the map of every switched-on one.
inline base::Result<GroupStorage> BuildGroup(
    const std::string& group, const std::vector<std::string>& versions, const ResourceConfig& config,
    const std::function<base::Result<StorageMap>(const schema::GroupVersion&)>& build_version) {
  GroupStorage g;
  g.Group = group;
  for (const std::string& v : versions) {
    const schema::GroupVersion gv(group, v);
    if (!config.AnyResourcesForVersionEnabled(gv)) continue;
    auto m = build_version(gv);
    if (!m.ok()) return m.status();
    g.VersionedResourcesStorageMap[v] = std::move(*m);
    g.PreferredVersion = gv;
  }
  return g;
}

}  // namespace unicorv::pkg::registry::groupkind
