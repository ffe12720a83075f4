/*
 * Decides whether the user on a request context may write RBAC rules or bind a role.
 * ConfirmNoEscalation resolves the rules the user already holds in the context's namespace, hands
 * them to Covers with the requested ones, and puts whatever comes back uncovered into the refusal.
 * EscalationAllowed and BindingAuthorized are separate yes-or-no answers that resolve no rules;
 * combining the three is left to the caller.
 */
#include "pkg/registry/rbac/validation/escalation.h"

#include <algorithm>

#include "base/log.h"
#include "fmt/format.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/apis/rbac/helpers.h"
#include "pkg/registry/rbac/validation/policy_comparator.h"

namespace unicorv::pkg::registry::rbac::validation {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace authz = ::unicorv::server::authorization::authorizer;

namespace {
std::string RulesText(const std::vector<api::PolicyRule>& rules) {
  std::vector<std::string> parts;
  for (const auto& r : rules) parts.push_back(api::String(r));
  return fmt::format("[{}]", fmt::join(parts, " "));
}
}  // namespace

std::string UserText(const server::authentication::user::Info& user) {
  std::vector<std::string> extra;
  for (const auto& [k, v] : user.GetExtra()) extra.push_back(fmt::format("{}:[{}]", k, fmt::join(v, " ")));
  return fmt::format("&{{{} {} [{}] map[{}]}}", user.GetName(), user.GetUID(), fmt::join(user.GetGroups(), " "),
                     fmt::join(extra, " "));
}

Error ConfirmNoEscalation(const Context& ctx, const AuthorizationRuleResolver& resolver,
                          const std::vector<api::PolicyRule>& rules) {
  const auto& user = ctx.User();
  if (!user) return base::InvalidArgument("no user on context");
  // An absent namespace becomes the empty one, for which DefaultRuleResolver walks cluster role
  // bindings only.
  const std::string ns = ctx.Namespace().value_or("");

  std::vector<std::string> resolution_errors;
  auto [own, err] = resolver.RulesFor(user, ns);
  // A resolution error only leaves rules out of the user's own set, which makes the check
  // stricter. So the check goes on with what was found and keeps the error text for the refusal.
  if (err) {
    UNICORV_V(1)("non-fatal error getting local rules for {}: {}", UserText(*user), err.Text());
    resolution_errors.push_back(err.Text());
  }
  auto [covered, missing] = Covers(own, rules);
  if (covered) return Error();
  return apierrors::ToError(apierrors::NewUnauthorized(
      fmt::format("attempt to grant extra privileges: {} user={} ownerrules={} ruleResolutionErrors=[{}]",
                  RulesText(missing), UserText(*user), RulesText(own), fmt::join(resolution_errors, " "))));
}

bool EscalationAllowed(const Context& ctx) {
  const auto& user = ctx.User();
  if (!user) return false;
  const auto& groups = user->GetGroups();
  return std::find(groups.begin(), groups.end(), kPrivilegedGroup) != groups.end();
}

bool BindingAuthorized(const Context& ctx, const api::RoleRef& ref, const std::string& binding_ns,
                       const authz::Authorizer* authorizer) {
  if (!authorizer) return false;
  const auto& user = ctx.User();
  if (!user) return false;
  authz::AttributesRecord attrs;
  attrs.User = user;
  attrs.Verb = "bind";
  attrs.Namespace = binding_ns;
  attrs.ResourceRequest = true;
  attrs.APIGroup = ref.APIGroup;
  attrs.Name = ref.Name;
  // Kind selects the resource to ask about. Any other kind is refused here, before the authorizer
  // is called.
  if (ref.Kind == "ClusterRole") {
    attrs.Resource = "clusterroles";
  } else if (ref.Kind == "Role") {
    attrs.Resource = "roles";
  } else {
    return false;
  }
  authz::Decision d = authorizer->Authorize(ctx, attrs);
  // The error is only reported; the decision's own allowed flag is still the answer.
  if (!d.error.ok()) {
    machinery::util::runtime::HandleError(base::Internal(
        fmt::format("error authorizing user {} to bind {{APIGroup:{} Kind:{} Name:{}}} in namespace {}: {}",
                    UserText(*user), ref.APIGroup, ref.Kind, ref.Name, binding_ns, d.error.message())));
  }
  return d.allowed;
}

}  // namespace unicorv::pkg::registry::rbac::validation
