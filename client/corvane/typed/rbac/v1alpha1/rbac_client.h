// The rbac/v1alpha1 group client and the typed clients of its resources.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/rbac/v1alpha1/types.h"
#include "pkg/apis/rbac/v1alpha1/register.h"

namespace unicorv::client::corvane::typed::rbac::v1alpha1 {

namespace api = ::unicorv::pkg::apis::rbac::v1alpha1;

using ClusterRoleBindingInterface = ResourceClient<api::ClusterRoleBinding, api::ClusterRoleBindingList>;
using ClusterRoleInterface = ResourceClient<api::ClusterRole, api::ClusterRoleList>;
using RoleBindingInterface = ResourceClient<api::RoleBinding, api::RoleBindingList>;
using RoleInterface = ResourceClient<api::Role, api::RoleList>;

class RbacV1alpha1Client : public GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<RbacV1alpha1Client>> NewForConfig(const rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, NewGroupRESTClient(config, ::unicorv::pkg::apis::rbac::v1alpha1::SchemeGroupVersion()));
    return std::make_shared<RbacV1alpha1Client>(std::move(c));
  }
  ClusterRoleBindingInterface ClusterRoleBindings() const { return Cluster<ClusterRoleBindingInterface>("clusterrolebindings"); }
  ClusterRoleInterface ClusterRoles() const { return Cluster<ClusterRoleInterface>("clusterroles"); }
  RoleBindingInterface RoleBindings(std::string ns) const { return Namespaced<RoleBindingInterface>("rolebindings", std::move(ns)); }
  RoleInterface Roles(std::string ns) const { return Namespaced<RoleInterface>("roles", std::move(ns)); }
};

}  // namespace unicorv::client::corvane::typed::rbac::v1alpha1
