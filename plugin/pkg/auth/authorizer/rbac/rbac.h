// The role-based authorizer: a request is allowed when some rule that the
// user's bindings grant allows it. The walk stops at the first allowing
// rule; a denial carries the errors met on the way as its reason.
#pragma once

#include <memory>
#include <vector>

#include "pkg/apis/rbac/types.h"
#include "pkg/registry/rbac/validation/rule.h"
#include "server/authorization/authorizer/authorizer.h"

namespace unicorv::plugin::pkg::auth::authorizer::rbac {

namespace api = ::unicorv::pkg::apis::rbac;
namespace authz = ::unicorv::server::authorization::authorizer;
namespace validation = ::unicorv::pkg::registry::rbac::validation;

class RBACAuthorizer final : public authz::Authorizer {
 public:
  explicit RBACAuthorizer(std::shared_ptr<const validation::RequestToRuleMapper> resolver)
      : resolver_(std::move(resolver)) {}
  authz::Decision Authorize(const server::endpoints::request::Context& ctx,
                            const authz::Attributes& attrs) const override;

 private:
  const std::shared_ptr<const validation::RequestToRuleMapper> resolver_;
};

std::shared_ptr<const RBACAuthorizer> New(std::shared_ptr<const validation::RequestToRuleMapper> resolver);

// Whether the rule allows the request. Only the verb, group, resource,
// subresource, name and path of the attributes are read.
bool RuleAllows(const authz::Attributes& attrs, const api::PolicyRule& rule);
// Whether any rule allows it; false for no rules.
bool RulesAllow(const authz::Attributes& attrs, const std::vector<api::PolicyRule>& rules);

}  // namespace unicorv::plugin::pkg::auth::authorizer::rbac
