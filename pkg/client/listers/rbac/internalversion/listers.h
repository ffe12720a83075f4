// The internal rbac listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/rbac/types.h"

namespace unicorv::pkg::client::listers::rbac::internalversion {

namespace api = ::unicorv::pkg::apis::rbac;
namespace listers = ::unicorv::client::listers;

using ClusterRoleBindingLister = listers::Lister<api::ClusterRoleBinding>;
using ClusterRoleLister = listers::Lister<api::ClusterRole>;
class RoleBindingLister : public listers::NamespacedLister<api::RoleBinding> {
 public:
  using NamespacedLister::NamespacedLister;
  listers::NamespaceLister<api::RoleBinding> RoleBindings(std::string ns) const { return ByNamespace(std::move(ns)); }
};
class RoleLister : public listers::NamespacedLister<api::Role> {
 public:
  using NamespacedLister::NamespacedLister;
  listers::NamespaceLister<api::Role> Roles(std::string ns) const { return ByNamespace(std::move(ns)); }
};

}  // namespace unicorv::pkg::client::listers::rbac::internalversion
