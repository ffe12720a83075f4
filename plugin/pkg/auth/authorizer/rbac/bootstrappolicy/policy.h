// The built-in authorization policy, as data: the cluster roles, their
// bindings to the system's own identities, the node rules, the controller
// roles and the roles of the reserved namespaces. Every built-in object
// carries the bootstrapping label and the auto-update annotation, so the
// start-up reconciliation keeps it current until an administrator opts out.
#pragma once

#include <functional>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "pkg/apis/rbac/types.h"

namespace unicorv::plugin::pkg::auth::authorizer::rbac::bootstrappolicy {

namespace api = ::unicorv::pkg::apis::rbac;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

inline constexpr char kBootstrappingLabel[] = "corvane.internal/bootstrapping";
inline constexpr char kAutoUpdateAnnotation[] = "rbac.authorization.corvane.internal/autoupdate";

const std::vector<std::string>& ReadVerbs();
const std::vector<std::string>& ReadWriteVerbs();
const std::map<std::string, std::string>& DefaultLabels();
const std::map<std::string, std::string>& DefaultAnnotations();

// Merges the default label and annotation into the object's own.
void AddDefaultMetadata(metav1::ObjectMeta* meta);

// The 17 built-in cluster roles, new objects on every call.
std::vector<api::ClusterRole> ClusterRoles();
// The built-in cluster role bindings, after the binding filters.
std::vector<api::ClusterRoleBinding> ClusterRoleBindings();
// What nodes may do regardless of their object graph.
std::vector<api::PolicyRule> NodeRules();

// Takes a binding (may change it) and returns the one to keep, or nullopt to
// leave it out.
using ClusterRoleBindingFilter = std::function<std::optional<api::ClusterRoleBinding>(api::ClusterRoleBinding)>;
void AppendBindingFilter(ClusterRoleBindingFilter f);
// Takes the group system:nodes off the binding of system:node: with the
// node authorizer, nodes get only what their graph allows.
std::optional<api::ClusterRoleBinding> NodesGroupBindingFilter(api::ClusterRoleBinding b);

// The rule create, patch, update on the core group's events.
api::PolicyRule EventsRule();

// The 22 controller roles and their bindings, in the same order.
const std::vector<api::ClusterRole>& BootstrapControllerRoles();
const std::vector<api::ClusterRoleBinding>& BootstrapControllerRoleBindings();

// The roles and bindings of the reserved namespaces, by namespace.
const std::map<std::string, std::vector<api::Role>>& BootstrapNamespaceRoles();
const std::map<std::string, std::vector<api::RoleBinding>>& BootstrapNamespaceRoleBindings();

}  // namespace unicorv::plugin::pkg::auth::authorizer::rbac::bootstrappolicy
