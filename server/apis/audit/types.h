// The audit records: one Event per request and stage, and the Policy whose
// first matching rule gives a request its Level. The internal and v1alpha1
// forms are the same records; v1alpha1 is what the policy file is written in
// and what the audit webhook sends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machinery/apis/meta/v1/time.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/types.h"
#include "pkg/apis/authentication/types.h"

namespace unicorv::server::apis::audit {

namespace metav1 = machinery::apis::meta::v1;

inline constexpr char kGroupName[] = "audit.cvz.internal";
inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, machinery::runtime::kAPIVersionInternal);
}

// How much of a request is recorded. Levels compare by rank; a text outside
// the four ranks like "None".
using Level = std::string;
inline constexpr std::string_view kLevelNone = "None";
inline constexpr std::string_view kLevelMetadata = "Metadata";
inline constexpr std::string_view kLevelRequest = "Request";
inline constexpr std::string_view kLevelRequestResponse = "RequestResponse";

// 0 for "None" and any unknown text, 1 to 3 for the others.
int LevelRank(std::string_view level);
inline bool Less(std::string_view a, std::string_view b) { return LevelRank(a) < LevelRank(b); }
inline bool GreaterOrEqual(std::string_view a, std::string_view b) { return LevelRank(a) >= LevelRank(b); }

// The point in a request's life an event describes.
using Stage = std::string;
inline constexpr std::string_view kStageRequestReceived = "RequestReceived";
inline constexpr std::string_view kStageResponseStarted = "ResponseStarted";
inline constexpr std::string_view kStageResponseComplete = "ResponseComplete";
inline constexpr std::string_view kStagePanic = "Panic";

// The user records are those of the authentication API.
using UserInfo = pkg::apis::authentication::UserInfo;
using ExtraValue = pkg::apis::authentication::ExtraValue;

struct ObjectReference {
  std::string Resource;
  std::string Namespace;
  std::string Name;
  metav1::UID UID;
  std::string APIVersion;
  std::string ResourceVersion;
  std::string Subresource;
  bool operator==(const ObjectReference&) const = default;
};
UNICORV_DECLARE_RECORD(ObjectReference);

struct Event {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;  // never filled by the audit code
  audit::Level Level;
  metav1::Time Timestamp;
  metav1::UID AuditID;  // shared by all events of one request
  audit::Stage Stage;
  std::string RequestURI;
  std::string Verb;  // the authorization verb
  UserInfo User;
  std::optional<UserInfo> ImpersonatedUser;
  std::vector<std::string> SourceIPs;
  std::optional<ObjectReference> ObjectRef;
  std::optional<metav1::Status> ResponseStatus;
  // Already encoded JSON, content type "application/json".
  std::optional<machinery::runtime::Unknown> RequestObject;
  std::optional<machinery::runtime::Unknown> ResponseObject;
  bool operator==(const Event&) const = default;
};
UNICORV_DECLARE_RECORD(Event);

struct EventList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<Event> Items;
  bool operator==(const EventList&) const = default;
};
UNICORV_DECLARE_RECORD(EventList);

// A selector of resources in one group; no resources means all of them.
struct GroupResources {
  std::string Group;  // "" is the core group
  std::vector<std::string> Resources;
  bool operator==(const GroupResources&) const = default;
};
UNICORV_DECLARE_RECORD(GroupResources);

// Matches when every non-empty restriction holds.
struct PolicyRule {
  audit::Level Level;
  std::vector<std::string> Users;
  std::vector<std::string> UserGroups;
  std::vector<std::string> Verbs;
  std::vector<GroupResources> Resources;
  std::vector<std::string> Namespaces;
  std::vector<std::string> NonResourceURLs;
  bool operator==(const PolicyRule&) const = default;
};
UNICORV_DECLARE_RECORD(PolicyRule);

// Rules in order of precedence: the first match decides.
struct Policy {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  std::vector<PolicyRule> Rules;
  bool operator==(const Policy&) const = default;
};
UNICORV_DECLARE_RECORD(Policy);

struct PolicyList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<Policy> Items;
  bool operator==(const PolicyList&) const = default;
};
UNICORV_DECLARE_RECORD(PolicyList);

// The four kinds under the internal version.
base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::server::apis::audit
