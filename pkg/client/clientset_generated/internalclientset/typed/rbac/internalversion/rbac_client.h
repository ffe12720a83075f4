// The internal rbac group client: requests in the group's preferred external
// version, answers decoded into internal objects.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/rbac/types.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/group_version.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/scheme.h"

namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::rbac::internalversion {

namespace api = ::unicorv::pkg::apis::rbac;
namespace typed = ::unicorv::client::corvane::typed;

using ClusterRoleBindingInterface = typed::ResourceClient<api::ClusterRoleBinding, api::ClusterRoleBindingList>;
using ClusterRoleInterface = typed::ResourceClient<api::ClusterRole, api::ClusterRoleList>;
using RoleBindingInterface = typed::ResourceClient<api::RoleBinding, api::RoleBindingList>;
using RoleInterface = typed::ResourceClient<api::Role, api::RoleList>;

class RbacClient : public typed::GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<RbacClient>> NewForConfig(const ::unicorv::client::rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, scheme::NewGroupRESTClient(config, ::unicorv::pkg::apis::rbac::kGroupName));
    return std::make_shared<RbacClient>(std::move(c), &scheme::ParameterCodec());
  }
  ClusterRoleBindingInterface ClusterRoleBindings() const { return Cluster<ClusterRoleBindingInterface>("clusterrolebindings"); }
  ClusterRoleInterface ClusterRoles() const { return Cluster<ClusterRoleInterface>("clusterroles"); }
  RoleBindingInterface RoleBindings(std::string ns) const { return Namespaced<RoleBindingInterface>("rolebindings", std::move(ns)); }
  RoleInterface Roles(std::string ns) const { return Namespaced<RoleInterface>("roles", std::move(ns)); }
};

}  // namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::rbac::internalversion
