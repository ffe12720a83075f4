// The API resource configuration: which group versions, and which resources
// in them, the server enables. Filled on the starting thread, read-only
// afterwards.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "machinery/runtime/schema/group_version.h"
#include "machinery/util/sets/sets.h"

namespace unicorv::server::server::storage {

namespace schema = ::unicorv::machinery::runtime::schema;
namespace sets = ::unicorv::machinery::util::sets;

class APIResourceConfigSource {
 public:
  virtual ~APIResourceConfigSource() = default;
  virtual bool AllResourcesForVersionEnabled(const schema::GroupVersion& gv) const = 0;
  virtual bool AnyResourcesForGroupEnabled(const std::string& group) const = 0;
  virtual bool AnyResourcesForVersionEnabled(const schema::GroupVersion& gv) const = 0;
  virtual bool AnyVersionOfResourceEnabled(const schema::GroupResource& gr) const = 0;
  virtual bool ResourceEnabled(const schema::GroupVersionResource& gvr) const = 0;
};

struct GroupVersionResourceConfig {
  // Off wins over everything below.
  bool Enable = true;
  // Wins over EnabledResources.
  sets::String DisabledResources;
  // Empty: every resource of the version; else only these.
  sets::String EnabledResources;
};

class ResourceConfig final : public APIResourceConfigSource {
 public:
  void DisableVersions(const std::vector<schema::GroupVersion>& versions);
  void EnableVersions(const std::vector<schema::GroupVersion>& versions);
  void DisableResources(const std::vector<schema::GroupVersionResource>& resources);
  void EnableResources(const std::vector<schema::GroupVersionResource>& resources);

  bool AllResourcesForVersionEnabled(const schema::GroupVersion& gv) const override;
  bool AnyResourcesForGroupEnabled(const std::string& group) const override;
  bool AnyResourcesForVersionEnabled(const schema::GroupVersion& gv) const override;
  bool AnyVersionOfResourceEnabled(const schema::GroupResource& gr) const override;
  bool ResourceEnabled(const schema::GroupVersionResource& gvr) const override;

  // The entry of a group version, or null (disabled).
  const GroupVersionResourceConfig* Find(const schema::GroupVersion& gv) const;

 private:
  using Key = std::pair<std::string, std::string>;  // group, version
  GroupVersionResourceConfig& Entry(const schema::GroupVersion& gv);
  std::map<Key, GroupVersionResourceConfig> configs_;
};

}  // namespace unicorv::server::server::storage
