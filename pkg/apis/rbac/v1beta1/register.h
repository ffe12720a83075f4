// The v1beta1 role-based access control kinds and their defaults.
#pragma once

#include "pkg/apis/rbac/types.h"
#include "pkg/apis/rbac/v1beta1/types.h"

namespace unicorv::pkg::apis::rbac::v1beta1 {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, "v1beta1");
}

// An empty role-reference API group, and that of User and Group subjects,
// becomes the group's own name; a ServiceAccount subject's stays empty.
void SetObjectDefaults_RoleBinding(RoleBinding* obj);
void SetObjectDefaults_ClusterRoleBinding(ClusterRoleBinding* obj);
void SetObjectDefaults_RoleBindingList(RoleBindingList* obj);
void SetObjectDefaults_ClusterRoleBindingList(ClusterRoleBindingList* obj);
base::Status RegisterDefaults(machinery::runtime::Scheme* scheme);
// The scheme builder's defaulting step: RegisterDefaults.
base::Status addDefaultingFuncs(machinery::runtime::Scheme* scheme);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
// AddKnownTypes, then addDefaultingFuncs.
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::rbac::v1beta1
