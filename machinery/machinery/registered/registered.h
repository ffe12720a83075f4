// The API group registration manager of one registry of kinds: which group
// versions are registered, which are enabled (served and installed), which
// were added at run time, what is known of each group (GroupMeta), and which
// versions the environment variable CORV_API_VERSIONS asks for.
//
// Thread safety: filled on the initialising thread; afterwards readers may run
// on any thread while AddThirdPartyAPIGroupVersions adds run-time versions,
// which a lock inside the manager keeps apart.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/api/meta/multirestmapper.h"
#include "machinery/api/meta/restmapper.h"
#include "machinery/runtime/schema/group_version.h"

namespace unicorv::machinery::machinery::registered {

namespace meta = ::unicorv::machinery::api::meta;
namespace schema = ::unicorv::machinery::runtime::schema;

// What a manager knows of one group.
struct GroupMeta {
  schema::GroupVersion GroupVersion;  // the preferred version
  std::vector<schema::GroupVersion> GroupVersions;  // enabled versions, most preferred first
  std::shared_ptr<const meta::MetadataAccessor> SelfLinker;
  std::shared_ptr<const meta::RESTMapper> RESTMapper;
  meta::VersionInterfacesFunc InterfacesFor;
  std::optional<std::map<std::string, meta::VersionInterfaces>> InterfacesByVersion;  // by version text

  // "unsupported storage version: %s (valid: %v)" when not stored.
  meta::MapResult<meta::VersionInterfaces> DefaultInterfacesFor(const schema::GroupVersion& v) const;
  // Stores the interfaces; fails for another group (nothing stored) or a
  // version missing from GroupVersions (stored all the same).
  base::Status AddVersionInterfaces(const schema::GroupVersion& v, meta::VersionInterfaces vi);
};

class APIRegistrationManager {
 public:
  // `env` is the raw value of CORV_API_VERSIONS.
  static base::Result<std::unique_ptr<APIRegistrationManager>> New(std::string_view env);
  // Ends the process when the value does not parse.
  static std::unique_ptr<APIRegistrationManager> NewOrDie(std::string_view env);

  void RegisterVersions(const std::vector<schema::GroupVersion>& versions);
  base::Status RegisterGroup(const GroupMeta& meta);
  // Enables every given version; an error lists those that were not
  // registered.
  base::Status EnableVersions(const std::vector<schema::GroupVersion>& versions);
  bool IsAllowedVersion(const schema::GroupVersion& v) const;
  bool IsEnabledVersion(const schema::GroupVersion& v) const;
  std::vector<schema::GroupVersion> EnabledVersions() const;
  std::vector<schema::GroupVersion> EnabledVersionsForGroup(const std::string& group) const;
  base::Result<GroupMeta> Group(const std::string& group) const;
  // Ends the process when the group is not registered.
  GroupMeta GroupOrDie(const std::string& group) const;
  bool IsRegistered(const std::string& group) const;
  bool IsRegisteredVersion(const schema::GroupVersion& v) const;
  std::vector<schema::GroupVersion> RegisteredGroupVersions() const;
  bool IsThirdPartyAPIGroupVersion(const schema::GroupVersion& v) const;
  // Registers and enables the new versions; returns those already registered.
  std::vector<schema::GroupVersion> AddThirdPartyAPIGroupVersions(const std::vector<schema::GroupVersion>& versions);
  meta::MapResult<meta::VersionInterfaces> InterfacesFor(const schema::GroupVersion& v) const;
  // The union of every enabled group's mapper, ordered by `versions`, else by
  // the requested versions, else by the built-in group priority.
  std::shared_ptr<meta::RESTMapper> RESTMapper(const std::vector<schema::GroupVersion>& versions = {}) const;
  std::string AllPreferredGroupVersions() const;
  std::vector<schema::GroupVersion> ValidateEnvRequestedVersions() const;

 private:
  APIRegistrationManager() = default;
  std::vector<schema::GroupVersion> EnabledVersionsForGroupLocked(const std::string& group) const REQUIRES_SHARED(mu_);

  mutable base::SharedMutex mu_;
  std::vector<schema::GroupVersion> registered_ GUARDED_BY(mu_);  // set semantics, insertion order
  std::vector<schema::GroupVersion> third_party_ GUARDED_BY(mu_);
  std::vector<schema::GroupVersion> enabled_ GUARDED_BY(mu_);
  std::map<std::string, GroupMeta> groups_ GUARDED_BY(mu_);
  std::vector<schema::GroupVersion> env_requested_ GUARDED_BY(mu_);
};

// The message when CORV_API_VERSIONS names versions that are not installed.
std::string NotInstalledMessage(const std::vector<schema::GroupVersion>& missing);

}  // namespace unicorv::machinery::machinery::registered
