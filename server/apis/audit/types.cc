/*
 * Ranks the audit levels, gives the audit records their serialized field names and registers the
 * four top kinds under the internal version. The v1alpha1 version uses the same records, so a name
 * changed here changes the policy file and the encoded events too. AddToScheme runs the
 * registration through one shared builder.
 */
#include "server/apis/audit/types.h"

namespace unicorv::server::apis::audit {

namespace runtime = machinery::runtime;

// The match is exact, so "request" in lower case ranks 0 and not 2. Less and GreaterOrEqual
// compare these numbers, so a new level needs a rank that fits its place in the order.
int LevelRank(std::string_view level) {
  if (level == kLevelMetadata) return 1;
  if (level == kLevelRequest) return 2;
  if (level == kLevelRequestResponse) return 3;
  return 0;
}

// In these tables omitempty leaves an empty field out of the output, while a name without it is
// written even when empty: an event with no user still carries "user":{}.
UNICORV_RECORD(ObjectReference,
    UNICORV_FIELD(Resource, "resource,omitempty"),
    UNICORV_FIELD(Namespace, "namespace,omitempty"),
    UNICORV_FIELD(Name, "name,omitempty"),
    UNICORV_FIELD(UID, "uid,omitempty"),
    UNICORV_FIELD(APIVersion, "apiVersion,omitempty"),
    UNICORV_FIELD(ResourceVersion, "resourceVersion,omitempty"),
    UNICORV_FIELD(Subresource, "subresource,omitempty"))
UNICORV_RECORD(Event,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ObjectMeta, "metadata"),
    UNICORV_FIELD(Level, "level"),
    UNICORV_FIELD(Timestamp, "timestamp"),
    UNICORV_FIELD(AuditID, "auditID"),
    UNICORV_FIELD(Stage, "stage"),
    UNICORV_FIELD(RequestURI, "requestURI"),
    UNICORV_FIELD(Verb, "verb"),
    UNICORV_FIELD(User, "user"),
    UNICORV_FIELD(ImpersonatedUser, "impersonatedUser,omitempty"),
    UNICORV_FIELD(SourceIPs, "sourceIPs,omitempty"),
    UNICORV_FIELD(ObjectRef, "objectRef,omitempty"),
    UNICORV_FIELD(ResponseStatus, "responseStatus,omitempty"),
    UNICORV_FIELD(RequestObject, "requestObject,omitempty"),
    UNICORV_FIELD(ResponseObject, "responseObject,omitempty"))
UNICORV_RECORD(EventList,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ListMeta, "metadata"),
    UNICORV_FIELD(Items, "items"))
UNICORV_RECORD(GroupResources,
    UNICORV_FIELD(Group, "group,omitempty"),
    UNICORV_FIELD(Resources, "resources,omitempty"))
UNICORV_RECORD(PolicyRule,
    UNICORV_FIELD(Level, "level"),
    UNICORV_FIELD(Users, "users,omitempty"),
    UNICORV_FIELD(UserGroups, "userGroups,omitempty"),
    UNICORV_FIELD(Verbs, "verbs,omitempty"),
    UNICORV_FIELD(Resources, "resources,omitempty"),
    UNICORV_FIELD(Namespaces, "namespaces,omitempty"),
    UNICORV_FIELD(NonResourceURLs, "nonResourceURLs,omitempty"))
UNICORV_RECORD(Policy,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ObjectMeta, "metadata"),
    UNICORV_FIELD(Rules, "rules"))
UNICORV_RECORD(PolicyList,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ListMeta, "metadata"),
    UNICORV_FIELD(Items, "items"))

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  scheme->AddKnownTypes<Event, EventList, Policy, PolicyList>(SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  // The initialization of a local static is thread safe and happens once. The builder is never
  // freed, so no order of destructors at exit can invalidate the reference.
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::server::apis::audit
