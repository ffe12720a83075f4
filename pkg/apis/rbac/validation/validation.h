// Validation of the role-based access control objects (internal form).
// Every check runs; errors come in check order. Update validators may repair
// the new object's metadata from the old one, as the metadata rules do.
#pragma once

#include <string_view>

#include "machinery/util/validation/field/field.h"
#include "machinery/util/validation/validation.h"
#include "pkg/apis/rbac/types.h"

namespace unicorv::pkg::apis::rbac::validation {

using machinery::util::validation::Messages;
using machinery::util::validation::field::ErrorList;
using machinery::util::validation::field::Path;

// Names become one path segment: "." and ".." and names holding "/" or "%"
// are refused; anything else (":" and capitals included) is accepted. The
// prefix flag is ignored.
Messages MinimalNameRequirements(std::string_view name, bool prefix);

ErrorList ValidatePolicyRule(const PolicyRule& rule, bool namespaced, const Path& path);
ErrorList ValidateRoleBindingSubject(const Subject& subject, bool namespaced, const Path& path);

ErrorList ValidateRole(const Role& role);
ErrorList ValidateRoleUpdate(Role& role, Role& old);
ErrorList ValidateClusterRole(const ClusterRole& role);
ErrorList ValidateClusterRoleUpdate(ClusterRole& role, ClusterRole& old);
ErrorList ValidateRoleBinding(const RoleBinding& binding);
ErrorList ValidateRoleBindingUpdate(RoleBinding& binding, RoleBinding& old);
ErrorList ValidateClusterRoleBinding(const ClusterRoleBinding& binding);
ErrorList ValidateClusterRoleBindingUpdate(ClusterRoleBinding& binding, ClusterRoleBinding& old);

}  // namespace unicorv::pkg::apis::rbac::validation
