// The roles and bindings of the reserved namespaces corv-system and
// corv-public.
#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/apis/rbac/rules.h"
#include "plugin/pkg/auth/authorizer/rbac/bootstrappolicy/registration_impl.h"

namespace unicorv::plugin::pkg::auth::authorizer::rbac::bootstrappolicy {

using base::strings::Quote;

namespace {

// Ends the process through LogFatal unless the namespace begins with corv-, case included. An
// empty name or "default" is refused; "corv-system" passes. AddRole and AddBinding both call it
// before touching their maps, because operator[] there would create an entry for the namespace.
void CheckReserved(const std::string& ns) {
  if (!ns.starts_with("corv-")) {
    base::LogFatal("roles can only be bootstrapped into reserved namespaces starting with \"corv-\", not {}",
                   Quote(ns));
  }
}

}  // namespace

// Appends to the namespace's list, so registration order is the order readers see. Names need to
// be unique within one namespace only: the same role name may stand in both corv-system and
// corv-public.
void NamespaceRoleRegistry::AddRole(const std::string& ns, std::string name, std::vector<api::PolicyRule> rules) {
  CheckReserved(ns);
  for (const auto& r : roles[ns]) {
    if (r.ObjectMeta.Name == name) base::LogFatal("role {} was already registered in {}", Quote(name), Quote(ns));
  }
  api::Role role;
  role.ObjectMeta.Name = std::move(name);
  role.ObjectMeta.Namespace = ns;
  role.Rules = std::move(rules);
  AddDefaultMetadata(&role.ObjectMeta);
  // The name was moved into the role above, so the duplicate check has to come before that move.
  roles[ns].push_back(std::move(role));
}

// The binding refers to the role of the same name in the same namespace. Nothing here checks that
// such a role was registered, so a misspelt name yields a binding that grants nothing.
void NamespaceRoleRegistry::AddBinding(const std::string& ns, const std::string& name, const std::string& account) {
  CheckReserved(ns);
  for (const auto& b : bindings[ns]) {
    if (b.ObjectMeta.Name == name) base::LogFatal("rolebinding {} was already registered in {}", Quote(name), Quote(ns));
  }
  // The account is looked up in corv-system whatever ns is, so a binding in corv-public still
  // grants to a corv-system service account.
  auto b = api::NewRoleBinding(name, ns).SAs("corv-system", {account}).BindingOrDie();
  AddDefaultMetadata(&b.ObjectMeta);
  bindings[ns].push_back(std::move(b));
}

namespace {

using api::NewRule;

// Builds the whole table once, on first use; initialization of a function-local static is
// thread-safe. The object is never deleted, so references handed out by the two accessors stay
// valid until the process ends.
const NamespaceRoleRegistry& Policy() {
  static const NamespaceRoleRegistry* p = [] {
    auto* n = new NamespaceRoleRegistry();
    const std::string sys = "corv-system", pub = "corv-public";
    // The one role here that gets no binding below: corv-system ends up with six roles and five
    // bindings.
    n->AddRole(sys, "extension-apiserver-authentication-reader",
               {NewRule({"get"}).Groups({""}).Resources({"configmaps"}).Names({"extension-apiserver-authentication"}).RuleOrDie()});
    n->AddRole(sys, "system:controller:bootstrap-signer",
               {NewRule(ReadVerbs()).Groups({""}).Resources({"secrets"}).RuleOrDie()});
    n->AddRole(sys, "system:controller:cloud-provider",
               {NewRule({"create", "get", "list", "watch"}).Groups({""}).Resources({"configmaps"}).RuleOrDie()});
    n->AddRole(sys, "system:controller:token-cleaner",
               {NewRule({"delete", "get", "list", "watch"}).Groups({""}).Resources({"secrets"}).RuleOrDie(), EventsRule()});
    // Two rules because their scope differs: watch covers every configmap of the namespace, while
    // get and update reach only the one named after the component. Merging them would either widen
    // the update or narrow the watch.
    n->AddRole(sys, "system::leader-locking-corv-controller-manager",
               {NewRule({"watch"}).Groups({""}).Resources({"configmaps"}).RuleOrDie(),
                NewRule({"get", "update"}).Groups({""}).Resources({"configmaps"}).Names({"corv-controller-manager"}).RuleOrDie()});
    n->AddRole(sys, "system::leader-locking-corv-scheduler",
               {NewRule({"watch"}).Groups({""}).Resources({"configmaps"}).RuleOrDie(),
                NewRule({"get", "update"}).Groups({""}).Resources({"configmaps"}).Names({"corv-scheduler"}).RuleOrDie()});
    n->AddBinding(sys, "system::leader-locking-corv-controller-manager", "corv-controller-manager");
    n->AddBinding(sys, "system::leader-locking-corv-scheduler", "corv-scheduler");
    n->AddBinding(sys, "system:controller:bootstrap-signer", "bootstrap-signer");
    n->AddBinding(sys, "system:controller:cloud-provider", "cloud-provider");
    n->AddBinding(sys, "system:controller:token-cleaner", "token-cleaner");
    n->AddRole(pub, "system:controller:bootstrap-signer",
               {NewRule(ReadVerbs()).Groups({""}).Resources({"configmaps"}).RuleOrDie(),
                NewRule({"update"}).Groups({""}).Resources({"configmaps"}).Names({"cluster-info"}).RuleOrDie(),
                EventsRule()});
    n->AddBinding(pub, "system:controller:bootstrap-signer", "bootstrap-signer");
    return n;
  }();
  return *p;
}

}  // namespace

const std::map<std::string, std::vector<api::Role>>& BootstrapNamespaceRoles() { return Policy().roles; }
const std::map<std::string, std::vector<api::RoleBinding>>& BootstrapNamespaceRoleBindings() {
  return Policy().bindings;
}

}  // namespace unicorv::plugin::pkg::auth::authorizer::rbac::bootstrappolicy
