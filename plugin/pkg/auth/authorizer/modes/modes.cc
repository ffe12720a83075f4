/*
 * Supplies the factories that build the RBAC and Node authorizers from a configuration. Both first
 * obtain the informer factory from it and fail if there is none. RBAC resolves rules through
 * listers over the cached roles and bindings, while Node keeps a graph fed by pod and volume
 * events. Registering builds nothing: the work, including Node's change to the built-in bindings,
 * happens when a configuration asks for the mode.
 */
#include "plugin/pkg/auth/authorizer/modes/modes.h"

#include "client/informers/factory.h"
#include "plugin/pkg/auth/authorizer/node/graph_populator.h"
#include "plugin/pkg/auth/authorizer/node/node_authorizer.h"
#include "plugin/pkg/auth/authorizer/rbac/bootstrappolicy/policy.h"
#include "plugin/pkg/auth/authorizer/rbac/rbac.h"

namespace unicorv::plugin::pkg::auth::authorizer::modes {

namespace cfg = ::unicorv::pkg::corvapiserver::authorizer;
namespace validation = ::unicorv::pkg::registry::rbac::validation;
namespace rbacapi = ::unicorv::pkg::apis::rbac;
namespace informers = ::unicorv::client::informers;
using validation::Error;
using validation::Ref;

namespace {

// The four rule sources over the informer caches of the RBAC kinds.
class InformerSources final : public validation::RoleGetter,
                              public validation::RoleBindingLister,
                              public validation::ClusterRoleGetter,
                              public validation::ClusterRoleBindingLister {
 public:
  // Takes the listers once; the reference to the factory is not kept.
  explicit InformerSources(informers::SharedInformerFactory& f)
      : roles_(f.Rbac().V1beta1().Roles().Lister()),
        role_bindings_(f.Rbac().V1beta1().RoleBindings().Lister()),
        cluster_roles_(f.Rbac().V1beta1().ClusterRoles().Lister()),
        cluster_role_bindings_(f.Rbac().V1beta1().ClusterRoleBindings().Lister()) {}

  std::pair<Ref<rbacapi::Role>, Error> GetRole(const std::string& ns, const std::string& name) const override {
    return roles_.Roles(ns).Get(name);
  }
  std::pair<std::vector<Ref<rbacapi::RoleBinding>>, Error> ListRoleBindings(const std::string& ns) const override {
    // No label filter: every binding of the namespace has to be considered, since leaving one out
    // would lose the rights it grants.
    return role_bindings_.RoleBindings(ns).List(machinery::labels::Selector::Everything());
  }
  std::pair<Ref<rbacapi::ClusterRole>, Error> GetClusterRole(const std::string& name) const override {
    return cluster_roles_.Get(name);
  }
  std::pair<std::vector<Ref<rbacapi::ClusterRoleBinding>>, Error> ListClusterRoleBindings() const override {
    return cluster_role_bindings_.List(machinery::labels::Selector::Everything());
  }

 private:
  client::listers::rbac::v1beta1::RoleLister roles_;
  client::listers::rbac::v1beta1::RoleBindingLister role_bindings_;
  client::listers::rbac::v1beta1::ClusterRoleLister cluster_roles_;
  client::listers::rbac::v1beta1::ClusterRoleBindingLister cluster_role_bindings_;
};

// Names the mode in the error, so a configuration without informers fails at build time with a
// clear cause instead of a null dereference.
base::Result<informers::SharedInformerFactory*> Factory(const cfg::AuthorizationConfig& c, const char* mode) {
  if (!c.InformerFactory) {
    return base::InvalidArgument(std::string("authorization mode ") + mode + " needs the shared informer factory");
  }
  // The cast is unchecked, so the configuration must hold exactly this type. The pointer returned
  // does not own the factory.
  return static_cast<informers::SharedInformerFactory*>(c.InformerFactory.get());
}

}  // namespace

void Register(cfg::ModeRegistry& registry) {
  registry.Register(cfg::kModeRBAC, [](const cfg::AuthorizationConfig& c) -> base::Result<cfg::authz::AuthorizerPtr> {
    UNICORV_ASSIGN_OR_RETURN(auto* f, Factory(c, cfg::kModeRBAC));
    auto sources = std::make_shared<const InformerSources>(*f);
    // One object implements all four interfaces, hence the same pointer four times; the resolver
    // shares its ownership.
    auto resolver = std::make_shared<const validation::DefaultRuleResolver>(sources, sources, sources, sources);
    return cfg::authz::AuthorizerPtr(rbac::New(resolver));
  });
  registry.Register(cfg::kModeNode, [](const cfg::AuthorizationConfig& c) -> base::Result<cfg::authz::AuthorizerPtr> {
    UNICORV_ASSIGN_OR_RETURN(auto* f, Factory(c, cfg::kModeNode));
    auto graph = std::make_shared<node::Graph>();
    // Events write to the same graph the authorizer below reads. Until the informers deliver pods
    // it is empty, so no node has a path to a secret, config map or claim.
    node::AddGraphEventHandlers(graph, *f->Core().V1().Pods().Informer(),
                                *f->Core().V1().PersistentVolumes().Informer());
    // Reaches beyond this authorizer: later calls to ClusterRoleBindings() return the filtered
    // bindings, whereas a list fetched earlier still names the group.
    rbac::bootstrappolicy::AppendBindingFilter(rbac::bootstrappolicy::NodesGroupBindingFilter);
    return cfg::authz::AuthorizerPtr(std::make_shared<const node::NodeAuthorizer>(
        graph, node::NewDefaultNodeIdentifier(), rbac::bootstrappolicy::NodeRules()));
  });
}

}  // namespace unicorv::plugin::pkg::auth::authorizer::modes
