// API group announcement: each API group describes itself once (name,
// version preference, cluster-scoped and ignored kinds, how to install its
// internal kinds) and gives one install function per version. Announcing puts
// the description into a registry; registering tells a registration manager
// the versions in order; enabling installs the allowed versions into the
// scheme and registers the group's GroupMeta with its REST mapper.
//
// Thread safety: start-up only, on one thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/status.h"
#include "machinery/machinery/registered/registered.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::machinery::machinery::announced {

namespace schema = ::unicorv::machinery::runtime::schema;
using SchemeFunc = std::function<base::Status(runtime::Scheme*)>;
using VersionToSchemeFunc = std::map<std::string, SchemeFunc>;

struct GroupMetaFactoryArgs {
  std::string GroupName;  // empty for the core group
  std::vector<std::string> VersionPreferenceOrder;
  std::string ImportPrefix;
  std::optional<std::set<std::string>> RootScopedKinds;
  std::optional<std::set<std::string>> IgnoredKinds;
  SchemeFunc AddInternalObjectsToScheme;  // may be empty
};

struct GroupVersionFactoryArgs {
  std::string GroupName;
  std::string VersionName;
  SchemeFunc AddToScheme;
};

class APIGroupFactoryRegistry;

class GroupMetaFactory {
 public:
  GroupMetaFactory() = default;
  GroupMetaFactory(GroupMetaFactoryArgs args, const VersionToSchemeFunc& versions);

  // Puts the factory into `registry`; ends the process when it is refused.
  GroupMetaFactory& Announce(APIGroupFactoryRegistry* registry);
  base::Status Register(registered::APIRegistrationManager* m);
  base::Status Enable(registered::APIRegistrationManager* m, runtime::Scheme* scheme);
  base::Status RegisterAndEnable(registered::APIRegistrationManager* m, runtime::Scheme* scheme);

  std::optional<GroupMetaFactoryArgs> GroupArgs;
  std::map<std::string, GroupVersionFactoryArgs> VersionArgs;
  std::vector<schema::GroupVersion> prioritizedVersionList;
};

class APIGroupFactoryRegistry {
 public:
  base::Status AnnounceGroupVersion(GroupVersionFactoryArgs args);
  base::Status AnnounceGroup(GroupMetaFactoryArgs args);
  base::Status AnnouncePreconstructedFactory(GroupMetaFactory f);
  base::Status RegisterAndEnableAll(registered::APIRegistrationManager* m, runtime::Scheme* scheme);
  const std::map<std::string, GroupMetaFactory>& factories() const { return factories_; }

 private:
  std::map<std::string, GroupMetaFactory> factories_;
};

// Announces a group with its versions and registers and enables it; a group
// that cannot be installed ends the process, since serving with half of the
// kinds registered would answer wrongly for the rest.
void InstallGroup(GroupMetaFactoryArgs args, const VersionToSchemeFunc& versions, APIGroupFactoryRegistry* registry,
                  registered::APIRegistrationManager* m, runtime::Scheme* scheme);

}  // namespace unicorv::machinery::machinery::announced
