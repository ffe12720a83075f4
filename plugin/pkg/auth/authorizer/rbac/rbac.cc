/*
 * Decides requests by letting the resolver feed the rules of the user's bindings to a callback
 * that tests each with RuleAllows. The callback reports back through two locals of Authorize, a
 * flag and a list of errors, so the authorizer keeps no state between requests. Errors matter only
 * when no rule allows the request; the denial is then logged from verbosity 2 on and returned with
 * them.
 */
#include "plugin/pkg/auth/authorizer/rbac/rbac.h"

#include "base/log.h"
#include "base/strings/quote.h"
#include "fmt/format.h"
#include "pkg/apis/rbac/rules.h"

namespace unicorv::plugin::pkg::auth::authorizer::rbac {

namespace {

std::string QuotedList(const std::vector<std::string>& l) {
  std::vector<std::string> q;
  for (const auto& s : l) q.push_back(base::strings::Quote(s));
  return fmt::format("[{}]", fmt::join(q, " "));
}

std::string OperationText(const authz::Attributes& a) {
  if (!a.IsResourceRequest()) {
    return fmt::format("{} nonResourceURL {}", base::strings::Quote(a.GetVerb()), base::strings::Quote(a.GetPath()));
  }
  std::string s = fmt::format("\"{}\" resource \"{}", a.GetVerb(), a.GetResource());
  // Resource deployments, group extensions and subresource scale become
  // "deployments.extensions/scale".
  if (!a.GetAPIGroup().empty()) s += "." + a.GetAPIGroup();
  if (!a.GetSubresource().empty()) s += "/" + a.GetSubresource();
  s += "\"";
  if (!a.GetName().empty()) s += fmt::format(" named \"{}\"", a.GetName());
  return s;
}

}  // namespace

authz::Decision RBACAuthorizer::Authorize(const server::endpoints::request::Context&,
                                          const authz::Attributes& attrs) const {
  bool allowed = false;
  std::vector<validation::Error> errors;
  resolver_->VisitRulesFor(attrs.GetUser(), attrs.GetNamespace(),
                           [&](const api::PolicyRule* rule, const validation::Error& err) {
                             // An error can arrive without a rule, so the pointer is tested first.
                             if (rule && RuleAllows(attrs, *rule)) {
                               allowed = true;
                               return false;
                             }
                             // The walk goes on after an error, so a broken binding cannot hide a
                             // later one that allows.
                             if (err) errors.push_back(err);
                             return true;
                           });
  if (allowed) return authz::Decision::Allow();

  // Saves building the text for a denial when the line would not be written.
  if (base::VEnabled(2)) {
    const auto& user = attrs.GetUser();
    const std::string scope = attrs.GetNamespace().empty()
                                  ? std::string("cluster-wide")
                                  : "in namespace " + base::strings::Quote(attrs.GetNamespace());
    base::LogInfo("RBAC DENY: user {} groups {} cannot {} {}", base::strings::Quote(user ? user->GetName() : ""),
                  QuotedList(user ? user->GetGroups() : std::vector<std::string>{}), OperationText(attrs), scope);
  }
  // With no errors the reason is an empty string.
  auto agg = machinery::util::errors::NewAggregate(errors);
  return authz::Decision::Deny(agg ? agg.Text() : std::string());
}

std::shared_ptr<const RBACAuthorizer> New(std::shared_ptr<const validation::RequestToRuleMapper> resolver) {
  return std::make_shared<const RBACAuthorizer>(std::move(resolver));
}

bool RuleAllows(const authz::Attributes& attrs, const api::PolicyRule& rule) {
  if (attrs.IsResourceRequest()) {
    std::string resource = attrs.GetResource();
    // Joined, so that a rule for "pods" alone does not cover "pods/log".
    if (!attrs.GetSubresource().empty()) resource += "/" + attrs.GetSubresource();
    return api::VerbMatches(rule, attrs.GetVerb()) && api::APIGroupMatches(rule, attrs.GetAPIGroup()) &&
           api::ResourceMatches(rule, resource) && api::ResourceNameMatches(rule, attrs.GetName());
  }
  // The rule's groups and resources do not count here, so "*" in both still grants no path.
  return api::VerbMatches(rule, attrs.GetVerb()) && api::NonResourceURLMatches(rule, attrs.GetPath());
}

bool RulesAllow(const authz::Attributes& attrs, const std::vector<api::PolicyRule>& rules) {
  for (const auto& r : rules) {
    if (RuleAllows(attrs, r)) return true;
  }
  return false;
}

}  // namespace unicorv::plugin::pkg::auth::authorizer::rbac
