// The internal rbac informers.
#pragma once

#include "client/informers/typed_informer.h"
#include "pkg/client/listers/rbac/internalversion/listers.h"
#include "pkg/client/clientset_generated/internalclientset/clientset.h"

namespace unicorv::pkg::client::informers::informers_generated::internalversion::rbac::internalversion {

namespace api = ::unicorv::pkg::apis::rbac;
namespace listers = ::unicorv::pkg::client::listers::rbac::internalversion;
namespace inf = ::unicorv::client::informers;
using CS = ::unicorv::pkg::client::clientset_generated::internalclientset::Clientset;

using ClusterRoleBindingInformer = inf::TypedInformer<api::ClusterRoleBinding, listers::ClusterRoleBindingLister, CS>;
using ClusterRoleInformer = inf::TypedInformer<api::ClusterRole, listers::ClusterRoleLister, CS>;
using RoleBindingInformer = inf::TypedInformer<api::RoleBinding, listers::RoleBindingLister, CS>;
using RoleInformer = inf::TypedInformer<api::Role, listers::RoleLister, CS>;

// Serves four kinds from one factory pointer. The accessors follow one pattern and differ in
// object type, clientset call and kind string, and those three must agree within each accessor.
class Interface {
 public:
  explicit Interface(inf::internalinterfaces::SharedInformerFactoryFor<CS>* f) : f_(f) {}
  // Bindings that are cluster-wide: the client call takes no namespace argument, and the matching
  // lister is a plain Lister with no per-namespace step.
  ClusterRoleBindingInformer ClusterRoleBindings() const {
    return {f_, inf::NewInformer<api::ClusterRoleBinding, CS>([](const CS& cs) { return cs.Rbac()->ClusterRoleBindings(); }),
            {::unicorv::pkg::apis::rbac::kGroupName, "clusterrolebinding"}};
  }
  ClusterRoleInformer ClusterRoles() const {
    // The string differs from the binding's "clusterrolebinding" just as the types differ; a
    // copied accessor that keeps the old string would still compile.
    return {f_, inf::NewInformer<api::ClusterRole, CS>([](const CS& cs) { return cs.Rbac()->ClusterRoles(); }),
            {::unicorv::pkg::apis::rbac::kGroupName, "clusterrole"}};
  }
  // Unlike the cluster-wide pair above, this kind is namespaced, so its client accessor takes a
  // namespace argument and its lister offers RoleBindings(ns).
  RoleBindingInformer RoleBindings() const {
    return {f_, inf::NewInformer<api::RoleBinding, CS>([](const CS& cs) { return cs.Rbac()->RoleBindings(""); }),
            {::unicorv::pkg::apis::rbac::kGroupName, "rolebinding"}};
  }
  RoleInformer Roles() const {
    // The explicit api::Role fixes the object type, and the lambda has to return the client for
    // that same type.
    return {f_, inf::NewInformer<api::Role, CS>([](const CS& cs) { return cs.Rbac()->Roles(""); }),
            {::unicorv::pkg::apis::rbac::kGroupName, "role"}};
  }

 private:
  // The one pointer shared by all four accessors; this class does not manage its lifetime.
  inf::internalinterfaces::SharedInformerFactoryFor<CS>* f_;
};

}  // namespace unicorv::pkg::client::informers::informers_generated::internalversion::rbac::internalversion
