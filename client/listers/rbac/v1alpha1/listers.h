// The rbac/v1alpha1 listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/rbac/v1alpha1/types.h"
#include "pkg/apis/rbac/v1alpha1/register.h"

namespace unicorv::client::listers::rbac::v1alpha1 {

namespace api = ::unicorv::pkg::apis::rbac::v1alpha1;

using ClusterRoleBindingLister = Lister<api::ClusterRoleBinding>;
using ClusterRoleLister = Lister<api::ClusterRole>;
using RoleBindingNamespaceLister = ::unicorv::client::listers::NamespaceLister<api::RoleBinding>;
// Role bindings are read per namespace, so this is a class over NamespacedLister with a named
// accessor, while the cluster-wide kinds above are plain aliases of Lister.
class RoleBindingLister : public NamespacedLister<api::RoleBinding> {
 public:
  using NamespacedLister::NamespacedLister;
  // Passes ns on unchecked, so an empty string gets whatever meaning ByNamespace gives it.
  RoleBindingNamespaceLister RoleBindings(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using RoleNamespaceLister = ::unicorv::client::listers::NamespaceLister<api::Role>;
// Same shape as RoleBindingLister but over Role records; the two share no state through these
// classes.
class RoleLister : public NamespacedLister<api::Role> {
 public:
  using NamespacedLister::NamespacedLister;
  // ns is taken by value and moved, so a temporary string passes through without being copied
  // here.
  RoleNamespaceLister Roles(std::string ns) const { return ByNamespace(std::move(ns)); }
};

}  // namespace unicorv::client::listers::rbac::v1alpha1
