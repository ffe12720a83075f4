// The v1alpha1 role-based access control kinds, their binding defaults and
// the subject conversions (a subject's API version maps to and from the
// internal API group).
#pragma once

#include "machinery/conversion/converter.h"
#include "pkg/apis/rbac/types.h"
#include "pkg/apis/rbac/v1alpha1/types.h"

namespace unicorv::pkg::apis::rbac::v1alpha1 {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, "v1alpha1");
}

// An empty role-reference group becomes the group's name; User and Group
// subjects without a version get "rbac.authorization.cvz.internal/v1alpha1",
// ServiceAccount subjects "v1"; a version already set stays.
void SetObjectDefaults_RoleBinding(RoleBinding* obj);
void SetObjectDefaults_ClusterRoleBinding(ClusterRoleBinding* obj);
void SetObjectDefaults_RoleBindingList(RoleBindingList* obj);
void SetObjectDefaults_ClusterRoleBindingList(ClusterRoleBindingList* obj);
base::Status RegisterDefaults(machinery::runtime::Scheme* scheme);
// The scheme builder's defaulting step: RegisterDefaults.
base::Status addDefaultingFuncs(machinery::runtime::Scheme* scheme);

// User and Group take the group's name, ServiceAccount none, other kinds
// the group part of the version (nothing when it does not parse). The user
// "*" of the group becomes the group "system:authenticated". Never fails.
base::Status Convert_v1alpha1_Subject_To_rbac_Subject(const Subject& in, rbac::Subject* out,
                                                       machinery::conversion::Scope* scope);
// The reverse: "v1" for service accounts of the core group, the version
// text for users and groups of this group, else the group followed by "/".
base::Status Convert_rbac_Subject_To_v1alpha1_Subject(const rbac::Subject& in, Subject* out,
                                                       machinery::conversion::Scope* scope);
// The two subject conversions; every other record converts by name.
base::Status RegisterConversions(machinery::runtime::Scheme* scheme);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
// In order: AddKnownTypes, addDefaultingFuncs, RegisterConversions.
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::rbac::v1alpha1
