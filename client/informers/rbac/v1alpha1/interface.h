// The rbac/v1alpha1 informers: one shared informer and lister per kind.
#pragma once

#include "client/informers/typed_informer.h"
#include "client/listers/rbac/v1alpha1/listers.h"

namespace unicorv::client::informers::rbac::v1alpha1 {

namespace api = ::unicorv::pkg::apis::rbac::v1alpha1;
namespace listers = ::unicorv::client::listers::rbac::v1alpha1;

using ClusterRoleBindingInformer = TypedInformer<api::ClusterRoleBinding, listers::ClusterRoleBindingLister>;
using ClusterRoleInformer = TypedInformer<api::ClusterRole, listers::ClusterRoleLister>;
using RoleBindingInformer = TypedInformer<api::RoleBinding, listers::RoleBindingLister>;
using RoleInformer = TypedInformer<api::Role, listers::RoleLister>;

class Interface : public VersionAccessor<> {
 public:
  using VersionAccessor::VersionAccessor;
  ClusterRoleBindingInformer ClusterRoleBindings() const {
    return {f_, NewInformer<api::ClusterRoleBinding>([](const corvane::Clientset& cs) { return cs.RbacV1alpha1()->ClusterRoleBindings(); }),
            {::unicorv::pkg::apis::rbac::v1alpha1::SchemeGroupVersion().Group, "clusterrolebinding"}};
  }
  ClusterRoleInformer ClusterRoles() const {
    return {f_, NewInformer<api::ClusterRole>([](const corvane::Clientset& cs) { return cs.RbacV1alpha1()->ClusterRoles(); }),
            {::unicorv::pkg::apis::rbac::v1alpha1::SchemeGroupVersion().Group, "clusterrole"}};
  }
  RoleBindingInformer RoleBindings() const {
    return {f_, NewInformer<api::RoleBinding>([](const corvane::Clientset& cs) { return cs.RbacV1alpha1()->RoleBindings(""); }),
            {::unicorv::pkg::apis::rbac::v1alpha1::SchemeGroupVersion().Group, "rolebinding"}};
  }
  RoleInformer Roles() const {
    return {f_, NewInformer<api::Role>([](const corvane::Clientset& cs) { return cs.RbacV1alpha1()->Roles(""); }),
            {::unicorv::pkg::apis::rbac::v1alpha1::SchemeGroupVersion().Group, "role"}};
  }
};

}  // namespace unicorv::client::informers::rbac::v1alpha1
