#include "pkg/registry/rbac/registry.h"

#include "base/worker_pool.h"
#include "machinery/api/errors/errors.h"
#include "pkg/api/register.h"
#include "pkg/apis/rbac/validation/validation.h"
#include "pkg/registry/cachesize/cachesize.h"
#include "pkg/registry/rbac/validation/escalation.h"
#include "server/endpoints/request/context.h"
#include "server/registry/rest/names.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::rbac {

namespace runtime = ::unicorv::machinery::runtime;
namespace apierrors = ::unicorv::machinery::api::errors;
namespace request = ::unicorv::server::endpoints::request;
namespace rbacvalidation = ::unicorv::pkg::apis::rbac::validation;
using validation::Error;
using validation::Ref;

namespace {

// What differs between the four kinds.
template <typename T>
struct Kind;
template <>
struct Kind<api::Role> {
  using List = api::RoleList;
  static constexpr char kResource[] = "roles";
  static constexpr char kNotA[] = "not a Role";
  static constexpr bool kNamespaced = true;
  static srest::FieldErrorList Validate(const api::Role& r) { return rbacvalidation::ValidateRole(r); }
  static srest::FieldErrorList ValidateUpdate(api::Role& r, api::Role& old) {
    auto errs = rbacvalidation::ValidateRole(r);
    auto more = rbacvalidation::ValidateRoleUpdate(r, old);
    errs.insert(errs.end(), more.begin(), more.end());
    return errs;
  }
};
template <>
struct Kind<api::ClusterRole> {
  using List = api::ClusterRoleList;
  static constexpr char kResource[] = "clusterroles";
  static constexpr char kNotA[] = "not a ClusterRole";
  static constexpr bool kNamespaced = false;
  static srest::FieldErrorList Validate(const api::ClusterRole& r) { return rbacvalidation::ValidateClusterRole(r); }
  static srest::FieldErrorList ValidateUpdate(api::ClusterRole& r, api::ClusterRole& old) {
    auto errs = rbacvalidation::ValidateClusterRole(r);
    auto more = rbacvalidation::ValidateClusterRoleUpdate(r, old);
    errs.insert(errs.end(), more.begin(), more.end());
    return errs;
  }
};
template <>
struct Kind<api::RoleBinding> {
  using List = api::RoleBindingList;
  static constexpr char kResource[] = "rolebindings";
  static constexpr char kNotA[] = "not a RoleBinding";
  static constexpr bool kNamespaced = true;
  static srest::FieldErrorList Validate(const api::RoleBinding& b) { return rbacvalidation::ValidateRoleBinding(b); }
  static srest::FieldErrorList ValidateUpdate(api::RoleBinding& b, api::RoleBinding& old) {
    auto errs = rbacvalidation::ValidateRoleBinding(b);
    auto more = rbacvalidation::ValidateRoleBindingUpdate(b, old);
    errs.insert(errs.end(), more.begin(), more.end());
    return errs;
  }
};
template <>
struct Kind<api::ClusterRoleBinding> {
  using List = api::ClusterRoleBindingList;
  static constexpr char kResource[] = "clusterrolebindings";
  static constexpr char kNotA[] = "not a ClusterRoleBinding";
  static constexpr bool kNamespaced = false;
  static srest::FieldErrorList Validate(const api::ClusterRoleBinding& b) {
    return rbacvalidation::ValidateClusterRoleBinding(b);
  }
  static srest::FieldErrorList ValidateUpdate(api::ClusterRoleBinding& b, api::ClusterRoleBinding& old) {
    auto errs = rbacvalidation::ValidateClusterRoleBinding(b);
    auto more = rbacvalidation::ValidateClusterRoleBindingUpdate(b, old);
    errs.insert(errs.end(), more.begin(), more.end());
    return errs;
  }
};

template <typename T>
class Strategy final : public srest::SchemeTyper,
                       public srest::SimpleNameGenerator,
                       public srest::RESTCreateStrategy,
                       public srest::RESTUpdateStrategy,
                       public srest::RESTDeleteStrategy {
 public:
  Strategy() : srest::SchemeTyper(&::unicorv::pkg::api::Scheme()) {}
  bool NamespaceScoped() const override { return Kind<T>::kNamespaced; }
  void PrepareForCreate(const srest::Context&, runtime::Object&) const override {}
  srest::FieldErrorList Validate(const srest::Context&, runtime::Object& obj) const override {
    return Kind<T>::Validate(*obj.As<T>());
  }
  void Canonicalize(runtime::Object&) const override {}
  bool AllowCreateOnUpdate() const override { return true; }
  bool AllowUnconditionalUpdate() const override { return true; }
  void PrepareForUpdate(const srest::Context&, runtime::Object&, runtime::Object&) const override {}
  srest::FieldErrorList ValidateUpdate(const srest::Context&, runtime::Object& obj, runtime::Object& old) const override {
    return Kind<T>::ValidateUpdate(*obj.As<T>(), *old.As<T>());
  }
};

template <typename T>
base::Result<server::storage::Attrs> Attrs(runtime::Object& obj) {
  const T* t = obj.As<T>();
  if (t == nullptr) return base::InvalidArgument(Kind<T>::kNotA);
  server::storage::Attrs a;
  a.Labels = t->ObjectMeta.Labels;
  a.Uninitialized = t->ObjectMeta.Initializers.has_value();
  return a;
}

template <typename T>
base::Result<std::shared_ptr<Store>> NewREST(const std::shared_ptr<const generic::RESTOptionsGetter>& options) {
  auto s = std::make_shared<Store>();
  s->Copier = &::unicorv::pkg::api::Scheme();
  s->NewFunc = [] { return runtime::MakeObject(T{}); };
  s->NewListFunc = [] { return runtime::MakeObject(typename Kind<T>::List{}); };
  s->QualifiedResource = {api::kGroupName, Kind<T>::kResource};
  s->WatchCacheSize = ::unicorv::pkg::registry::cachesize::WatchCacheSizeFor(Kind<T>::kResource);
  s->PredicateFunc = [](const machinery::labels::Selector& label, const machinery::fields::Selector& field) {
    server::storage::SelectionPredicate p;
    p.Label = label;
    p.Field = field;
    p.GetAttrs = Attrs<T>;
    return p;
  };
  auto strategy = std::make_shared<const Strategy<T>>();
  s->CreateStrategy = strategy;
  s->UpdateStrategy = strategy;
  s->DeleteStrategy = strategy;
  UNICORV_RETURN_IF_ERROR(s->CompleteWithOptions({options, nullptr, Attrs<T>}));
  return s;
}

// One stored object, shared with the result that holds it.
template <typename T>
std::pair<Ref<T>, Error> GetTyped(const Store& s, const srest::Context& ctx, const std::string& name) {
  auto [obj, err] = s.Get(ctx, name, {});
  if (err) return {nullptr, err};
  const T* t = obj->As<T>();
  if (!t) return {nullptr, base::Internal(Kind<T>::kNotA)};
  return {Ref<T>(obj, t), Error()};
}
template <typename T>
std::pair<std::vector<Ref<T>>, Error> ListTyped(const Store& s, const srest::Context& ctx) {
  auto [obj, err] = s.List(ctx, nullptr);
  if (err) return {{}, err};
  auto* list = obj->As<typename Kind<T>::List>();
  if (!list) return {{}, base::Internal(Kind<T>::kNotA)};
  std::vector<Ref<T>> out;
  for (const auto& item : list->Items) out.push_back(Ref<T>(obj, &item));
  return {std::move(out), Error()};
}

// The resolver's sources over the stores, each call in a fresh context that
// carries no user.
class RegistrySources final : public validation::RoleGetter,
                              public validation::RoleBindingLister,
                              public validation::ClusterRoleGetter,
                              public validation::ClusterRoleBindingLister {
 public:
  explicit RegistrySources(const Storage& s)
      : roles_(s.roles), role_bindings_(s.role_bindings), cluster_roles_(s.cluster_roles),
        cluster_role_bindings_(s.cluster_role_bindings) {}
  std::pair<Ref<api::Role>, Error> GetRole(const std::string& ns, const std::string& name) const override {
    return GetTyped<api::Role>(*roles_, request::WithNamespace(request::Context(), ns), name);
  }
  std::pair<std::vector<Ref<api::RoleBinding>>, Error> ListRoleBindings(const std::string& ns) const override {
    return ListTyped<api::RoleBinding>(*role_bindings_, request::WithNamespace(request::Context(), ns));
  }
  std::pair<Ref<api::ClusterRole>, Error> GetClusterRole(const std::string& name) const override {
    return GetTyped<api::ClusterRole>(*cluster_roles_, request::Context(), name);
  }
  std::pair<std::vector<Ref<api::ClusterRoleBinding>>, Error> ListClusterRoleBindings() const override {
    return ListTyped<api::ClusterRoleBinding>(*cluster_role_bindings_, request::Context());
  }

 private:
  std::shared_ptr<Store> roles_, role_bindings_, cluster_roles_, cluster_role_bindings_;
};

Error Forbid(const char* resource, const std::string& name, const Error& why) {
  return apierrors::ToError(apierrors::NewForbidden({api::kGroupName, resource}, name, why));
}

template <typename T>
PolicyBasedStorage::Check RoleCheck(std::shared_ptr<const validation::AuthorizationRuleResolver> resolver) {
  return [resolver](const srest::Context& ctx, const runtime::Object& obj) -> Error {
    const T* role = obj.As<T>();
    if (!role) return base::Internal(Kind<T>::kNotA);
    Error err = validation::ConfirmNoEscalation(ctx, *resolver, role->Rules);
    return err ? Forbid(Kind<T>::kResource, role->ObjectMeta.Name, err) : Error();
  };
}

template <typename T>
PolicyBasedStorage::Check BindingCheck(std::shared_ptr<const validation::AuthorizationRuleResolver> resolver,
                                       authz::AuthorizerPtr authorizer) {
  return [resolver, authorizer](const srest::Context& ctx, const runtime::Object& obj) -> Error {
    const T* binding = obj.As<T>();
    if (!binding) return base::Internal(Kind<T>::kNotA);
    std::string ns;
    if constexpr (Kind<T>::kNamespaced) {
      // The request's namespace (from the path), never the object's.
      if (!ctx.Namespace()) return apierrors::ToError(apierrors::NewBadRequest("namespace is required"));
      ns = *ctx.Namespace();
    }
    if (validation::BindingAuthorized(ctx, binding->RoleRef, ns, authorizer.get())) return Error();
    auto [rules, err] = resolver->GetRoleReferenceRules(binding->RoleRef, ns);
    if (err) return err;
    err = validation::ConfirmNoEscalation(ctx, *resolver, rules);
    return err ? Forbid(Kind<T>::kResource, binding->ObjectMeta.Name, err) : Error();
  };
}

}  // namespace

srest::ObjectResult PolicyBasedStorage::Create(const srest::Context& ctx, const srest::ObjectPtr& obj,
                                              bool include_uninitialized) const {
  if (!validation::EscalationAllowed(ctx)) {
    if (Error err = check_(ctx, *obj)) return {nullptr, err};
  }
  return store_->Create(ctx, obj, include_uninitialized);
}

void PolicyBasedStorage::CreateAsync(const srest::Context& ctx, const srest::ObjectPtr& obj,
                                     bool include_uninitialized, std::shared_ptr<base::Executor> then,
                                     srest::CreatedFunc done) const {
  if (!validation::EscalationAllowed(ctx)) {
    Error err;
    {
      // The check reads the stored roles and may ask the authorizer.
      base::WorkerPool::Blocking waiting;
      err = check_(ctx, *obj);
    }
    if (err) return done({nullptr, err});
  }
  store_->CreateAsync(ctx, obj, include_uninitialized, std::move(then), std::move(done));
}

std::shared_ptr<const srest::UpdatedObjectInfo> PolicyBasedStorage::Checked(
    std::shared_ptr<const srest::UpdatedObjectInfo> info) const {
  // The check runs on the new object inside the store's update, again on
  // every retry after a conflicting write.
  return srest::WrapUpdatedObjectInfo(
      std::move(info),
      {[check = check_](const srest::Context& c, const srest::ObjectPtr& obj, const srest::ObjectPtr&) -> srest::ObjectResult {
        base::WorkerPool::Blocking waiting;  // as the create's check
        if (Error err = check(c, *obj)) return {nullptr, err};
        return {obj, Error()};
      }});
}

srest::UpdateResult PolicyBasedStorage::Update(const srest::Context& ctx, const std::string& name,
                                              const srest::UpdatedObjectInfo& info) const {
  if (validation::EscalationAllowed(ctx)) return store_->Update(ctx, name, info);
  std::shared_ptr<const srest::UpdatedObjectInfo> borrowed(&info, [](const srest::UpdatedObjectInfo*) {});
  return store_->Update(ctx, name, *Checked(std::move(borrowed)));
}

void PolicyBasedStorage::UpdateAsync(const srest::Context& ctx, const std::string& name,
                                     std::shared_ptr<const srest::UpdatedObjectInfo> info,
                                     std::shared_ptr<base::Executor> then, srest::UpdatedFunc done) const {
  if (!validation::EscalationAllowed(ctx)) info = Checked(std::move(info));
  store_->UpdateAsync(ctx, name, std::move(info), std::move(then), std::move(done));
}

base::Result<Storage> NewStorage(std::shared_ptr<const generic::RESTOptionsGetter> options,
                                 authz::AuthorizerPtr authorizer) {
  Storage s;
  UNICORV_ASSIGN_OR_RETURN(s.roles, NewREST<api::Role>(options));
  UNICORV_ASSIGN_OR_RETURN(s.role_bindings, NewREST<api::RoleBinding>(options));
  UNICORV_ASSIGN_OR_RETURN(s.cluster_roles, NewREST<api::ClusterRole>(options));
  UNICORV_ASSIGN_OR_RETURN(s.cluster_role_bindings, NewREST<api::ClusterRoleBinding>(options));
  auto sources = std::make_shared<const RegistrySources>(s);
  s.resolver = std::make_shared<const validation::DefaultRuleResolver>(sources, sources, sources, sources);
  s.served["roles"] = std::make_shared<PolicyBasedStorage>(s.roles, RoleCheck<api::Role>(s.resolver));
  s.served["rolebindings"] =
      std::make_shared<PolicyBasedStorage>(s.role_bindings, BindingCheck<api::RoleBinding>(s.resolver, authorizer));
  s.served["clusterroles"] = std::make_shared<PolicyBasedStorage>(s.cluster_roles, RoleCheck<api::ClusterRole>(s.resolver));
  s.served["clusterrolebindings"] = std::make_shared<PolicyBasedStorage>(
      s.cluster_role_bindings, BindingCheck<api::ClusterRoleBinding>(s.resolver, authorizer));
  return s;
}

}  // namespace unicorv::pkg::registry::rbac
