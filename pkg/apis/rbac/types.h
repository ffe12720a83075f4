// Role-based access control records. The internal and v1beta1 forms are
// field for field the same, so these records serve both; v1alpha1 has its own
// rules, subjects and the records holding them (v1alpha1/types.h).
#pragma once

#include <string>
#include <vector>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::pkg::apis::rbac {

namespace metav1 = machinery::apis::meta::v1;

inline constexpr char kGroupName[] = "rbac.authorization.cvz.internal";
// The v1alpha1 and v1beta1 namespaces each define a function of this same name, which hides this
// one there, so an unqualified call inside them yields the versioned form.
inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, machinery::runtime::kAPIVersionInternal);
}

// Kinds are compared as exact, case-sensitive text in defaulting, conversion and validation, so a
// subject of kind "user" matches none of these and is refused by validation.
inline constexpr char kUserKind[] = "User";
inline constexpr char kGroupKind[] = "Group";
inline constexpr char kServiceAccountKind[] = "ServiceAccount";

// A rule covers either resources or non-resource URLs: validation refuses one that fills
// NonResourceURLs along with groups, resources or resource names. Equality is member by member and
// lists compare in order, so {get, list} differs from {list, get}.
struct PolicyRule {
  std::vector<std::string> Verbs;
  std::vector<std::string> APIGroups;
  std::vector<std::string> Resources;
  std::vector<std::string> ResourceNames;
  std::vector<std::string> NonResourceURLs;
  bool operator==(const PolicyRule&) const = default;
};
UNICORV_DECLARE_RECORD(PolicyRule);

// Builders and tests fill this by position. All four members are strings, so a reordering would
// still compile and put values in the wrong place.
struct Subject {
  std::string Kind;
  std::string APIGroup;
  std::string Name;
  std::string Namespace;
  bool operator==(const Subject&) const = default;
};
UNICORV_DECLARE_RECORD(Subject);

// Compared whole on a binding update: a change in any of the three strings counts as a changed
// reference and is refused.
struct RoleRef {
  std::string APIGroup;
  std::string Kind;
  std::string Name;
  bool operator==(const RoleRef&) const = default;
};
UNICORV_DECLARE_RECORD(RoleRef);

struct Role {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  std::vector<PolicyRule> Rules;
  bool operator==(const Role&) const = default;
};
UNICORV_DECLARE_RECORD(Role);

struct ClusterRole {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  std::vector<PolicyRule> Rules;
  bool operator==(const ClusterRole&) const = default;
};
UNICORV_DECLARE_RECORD(ClusterRole);

struct RoleBinding {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  std::vector<Subject> Subjects;
  // The type is written qualified because the member bears the same name and would otherwise
  // change what RoleRef means inside the struct.
  rbac::RoleRef RoleRef;
  bool operator==(const RoleBinding&) const = default;
};
UNICORV_DECLARE_RECORD(RoleBinding);

struct ClusterRoleBinding {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  std::vector<Subject> Subjects;
  rbac::RoleRef RoleRef;
  bool operator==(const ClusterRoleBinding&) const = default;
};
UNICORV_DECLARE_RECORD(ClusterRoleBinding);

// The lists differ just in name and item type. The macro is undefined after use because
// v1alpha1/types.h includes this header and defines one of the same name.
#define UNICORV_RBAC_LIST(L, T)                  \
  struct L {                                     \
    metav1::TypeMeta TypeMeta;                   \
    metav1::ListMeta ListMeta;                   \
    std::vector<T> Items;                        \
    bool operator==(const L&) const = default;   \
  };                                             \
  UNICORV_DECLARE_RECORD(L)
UNICORV_RBAC_LIST(RoleList, Role);
UNICORV_RBAC_LIST(ClusterRoleList, ClusterRole);
UNICORV_RBAC_LIST(RoleBindingList, RoleBinding);
UNICORV_RBAC_LIST(ClusterRoleBindingList, ClusterRoleBinding);
#undef UNICORV_RBAC_LIST

// Registers the eight kinds under the given group version.
void AddKindsTo(machinery::runtime::Scheme* scheme, const machinery::runtime::GroupVersion& gv);

// The internal kinds.
base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::rbac
