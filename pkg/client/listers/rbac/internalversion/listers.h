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
using RoleBindingNamespaceLister = listers::NamespaceLister<api::RoleBinding>;
// Role bindings and roles are namespaced and so need a class with an accessor; their cluster-wide
// counterparts above are plain Lister aliases without one.
class RoleBindingLister : public listers::NamespacedLister<api::RoleBinding> {
 public:
  using NamespacedLister::NamespacedLister;
  // Covers bindings of one namespace; cluster role bindings are a different type and do not appear
  // in the result.
  RoleBindingNamespaceLister RoleBindings(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using RoleNamespaceLister = listers::NamespaceLister<api::Role>;
// Derives from the base for api::Role, so cluster roles cannot be passed through it.
class RoleLister : public listers::NamespacedLister<api::Role> {
 public:
  using NamespacedLister::NamespacedLister;
  // Const and by value, so one shared lister can serve several namespaces.
  RoleNamespaceLister Roles(std::string ns) const { return ByNamespace(std::move(ns)); }
};

}  // namespace unicorv::pkg::client::listers::rbac::internalversion
