/*
 * Describes the fields of the access control records to the reflection macros, each with its
 * external name, and registers the role and binding kinds with a scheme. Registration runs from
 * AddToScheme through the shared SchemeBuilder to AddKnownTypes, which calls AddKindsTo with the
 * internal group version.
 */
#include "pkg/apis/rbac/types.h"

namespace unicorv::pkg::apis::rbac {

namespace runtime = machinery::runtime;

// Verbs is the one list without omitempty, and also the one that the builders require of every
// rule. Builder error messages print the fields in this same order.
UNICORV_RECORD(PolicyRule,
    UNICORV_FIELD(Verbs, "verbs"),
    UNICORV_FIELD(APIGroups, "apiGroups,omitempty"),
    UNICORV_FIELD(Resources, "resources,omitempty"),
    UNICORV_FIELD(ResourceNames, "resourceNames,omitempty"),
    UNICORV_FIELD(NonResourceURLs, "nonResourceURLs,omitempty"))
UNICORV_RECORD(Subject,
    UNICORV_FIELD(Kind, "kind"),
    UNICORV_FIELD(APIGroup, "apiGroup,omitempty"),
    UNICORV_FIELD(Name, "name"),
    UNICORV_FIELD(Namespace, "namespace,omitempty"))
UNICORV_RECORD(RoleRef,
    UNICORV_FIELD(APIGroup, "apiGroup"),
    UNICORV_FIELD(Kind, "kind"),
    UNICORV_FIELD(Name, "name"))
UNICORV_RECORD(Role,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ObjectMeta, "metadata,omitempty"),
    UNICORV_FIELD(Rules, "rules"))
UNICORV_RECORD(ClusterRole,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ObjectMeta, "metadata,omitempty"),
    UNICORV_FIELD(Rules, "rules"))
UNICORV_RECORD(RoleBinding,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ObjectMeta, "metadata,omitempty"),
    UNICORV_FIELD(Subjects, "subjects"),
    UNICORV_FIELD(RoleRef, "roleRef"))
UNICORV_RECORD(ClusterRoleBinding,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ObjectMeta, "metadata,omitempty"),
    UNICORV_FIELD(Subjects, "subjects"),
    UNICORV_FIELD(RoleRef, "roleRef"))
UNICORV_RECORD(RoleList,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ListMeta, "metadata,omitempty"),
    UNICORV_FIELD(Items, "items"))
UNICORV_RECORD(ClusterRoleList,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ListMeta, "metadata,omitempty"),
    UNICORV_FIELD(Items, "items"))
UNICORV_RECORD(RoleBindingList,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ListMeta, "metadata,omitempty"),
    UNICORV_FIELD(Items, "items"))
UNICORV_RECORD(ClusterRoleBindingList,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(ListMeta, "metadata,omitempty"),
    UNICORV_FIELD(Items, "items"))

void AddKindsTo(runtime::Scheme* scheme, const runtime::GroupVersion& gv) {
  // The version comes from the caller, so the same record types can be registered under more than
  // one group version.
  scheme->AddKnownTypes<Role, RoleBinding, RoleBindingList, RoleList, ClusterRole, ClusterRoleBinding,
                        ClusterRoleBindingList, ClusterRoleList>(gv);
}

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  // Reports no failure of its own; the status return gives it the form the scheme builder is
  // handed below.
  AddKindsTo(scheme, SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  // Built on the first call, so it is ready even for code that runs during static initialization,
  // and never deleted, so it stays valid until the process ends. Callers share this one object
  // through the reference.
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::rbac
