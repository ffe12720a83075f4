// Escalation checks: a writer outside "system:masters" may only write rules
// it already holds, or bind a role it holds or may explicitly "bind".
#pragma once

#include <string>
#include <vector>

#include "pkg/registry/rbac/validation/rule.h"
#include "server/authorization/authorizer/authorizer.h"
#include "server/endpoints/request/context.h"

namespace unicorv::pkg::registry::rbac::validation {

using Context = ::unicorv::server::endpoints::request::Context;

inline constexpr char kPrivilegedGroup[] = "system:masters";

// Null when the context's user holds every rule in `rules` (in the
// context's namespace); else an Unauthorized status error naming what the
// user lacks. No user: "no user on context".
Error ConfirmNoEscalation(const Context& ctx, const AuthorizationRuleResolver& resolver,
                          const std::vector<api::PolicyRule>& rules);

// Whether the context's user is in "system:masters".
bool EscalationAllowed(const Context& ctx);

// Whether the authorizer (may be null) allows the user "bind" on the role
// `ref` names, in `binding_ns` (empty for a cluster role binding).
bool BindingAuthorized(const Context& ctx, const api::RoleRef& ref, const std::string& binding_ns,
                       const server::authorization::authorizer::Authorizer* authz);

// "&{name uid [groups] map[key:[values]]}": the user as escalation messages
// print it.
std::string UserText(const server::authentication::user::Info& user);

}  // namespace unicorv::pkg::registry::rbac::validation
