/*
 * Builds the stores for the four RBAC kinds and wraps each one so that a write must pass an
 * escalation check, unless the request context is exempt from it. A role may be written by a user
 * who holds the rules it grants; a binding also passes when the authorizer lets the user bind the
 * role. The blocking calls check through a resolver that reads the live stores. The asynchronous
 * calls first read the needed policy through chained callbacks and then resolve over that
 * snapshot, so no thread waits on a store or a webhook. An asynchronous update runs in passes,
 * stopping at the new state for its check and writing it in a later pass if the stored state has
 * not changed. NewStorage connects the stores, the resolver and both forms of each check.
 */
#include "pkg/registry/rbac/registry.h"

#include <optional>
#include <utility>

#include "base/mutex.h"
#include "machinery/api/errors/errors.h"
#include "machinery/api/meta/accessor.h"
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
// The specialisations give the templates below their per-kind constants and validation calls, so a
// new kind needs every member listed here.
template <>
struct Kind<api::Role> {
  using List = api::RoleList;
  static constexpr char kResource[] = "roles";
  static constexpr char kNotA[] = "not a Role";
  static constexpr bool kNamespaced = true;
  static srest::FieldErrorList Validate(const api::Role& r) { return rbacvalidation::ValidateRole(r); }
  // Validates the new object on its own first, then the change from the old one, and returns both
  // sets of errors together. The other three kinds follow the same order.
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
  // Read at compile time by the binding checks: with false they skip the demand for a request
  // namespace and resolve with an empty one.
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

// One instance per kind serves as create, update and delete strategy at once. It holds no
// per-request state, and the prepare and canonicalize hooks leave the object as it came.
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
  // An update of a name that is not stored may create it, so the update check can meet a missing
  // old object; VersionOf covers that case with an empty string.
  bool AllowCreateOnUpdate() const override { return true; }
  bool AllowUnconditionalUpdate() const override { return true; }
  void PrepareForUpdate(const srest::Context&, runtime::Object&, runtime::Object&) const override {}
  srest::FieldErrorList ValidateUpdate(const srest::Context&, runtime::Object& obj, runtime::Object& old) const override {
    return Kind<T>::ValidateUpdate(*obj.As<T>(), *old.As<T>());
  }
};

// Supplies what a selection is matched against: the labels, and whether the object still carries
// initializers. NewREST uses it both in the predicate and in the store's options.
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
  // Makes a fresh empty object on each call, so no two callers fill in the same one.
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
  // The three fields share one const strategy, which stays alive as long as any of them refers to
  // it.
  s->CreateStrategy = strategy;
  s->UpdateStrategy = strategy;
  s->DeleteStrategy = strategy;
  // Runs last, once the fields above are filled in; if it fails, the error is returned and the
  // half-built store is dropped.
  UNICORV_RETURN_IF_ERROR(s->CompleteWithOptions({options, nullptr, Attrs<T>}));
  return s;
}

// One stored object, shared with the result that holds it.
template <typename T>
std::pair<Ref<T>, Error> TypedOne(const srest::ObjectResult& got) {
  const auto& [obj, err] = got;
  if (err) return {nullptr, err};
  const T* t = obj->As<T>();
  if (!t) return {nullptr, base::Internal(Kind<T>::kNotA)};
  // Points at the typed value but shares ownership of the whole object, so nothing is copied and
  // the value stays valid while the Ref lives.
  return {Ref<T>(obj, t), Error()};
}
// Each Ref points at an item inside the list and shares ownership of the list itself. Keeping a
// single item therefore keeps the whole list in memory. A failed read gives an empty vector along
// with the error.
template <typename T>
std::pair<std::vector<Ref<T>>, Error> TypedList(const srest::ObjectResult& got) {
  const auto& [obj, err] = got;
  if (err) return {{}, err};
  auto* list = obj->As<typename Kind<T>::List>();
  if (!list) return {{}, base::Internal(Kind<T>::kNotA)};
  std::vector<Ref<T>> out;
  for (const auto& item : list->Items) out.push_back(Ref<T>(obj, &item));
  return {std::move(out), Error()};
}
template <typename T>
std::pair<Ref<T>, Error> GetTyped(const Store& s, const srest::Context& ctx, const std::string& name) {
  return TypedOne<T>(s.Get(ctx, name, {}));
}
// Blocks the calling thread until the store answers. The asynchronous reads further down call
// TypedOne and TypedList directly on the results they are handed.
template <typename T>
std::pair<std::vector<Ref<T>>, Error> ListTyped(const Store& s, const srest::Context& ctx) {
  return TypedList<T>(s.List(ctx, nullptr));
}

// The resolver's sources over the stores, each call in a fresh context that
// carries no user.
class RegistrySources final : public validation::RoleGetter,
                              public validation::RoleBindingLister,
                              public validation::ClusterRoleGetter,
                              public validation::ClusterRoleBindingLister {
 public:
  // Copies the store pointers, not the Storage, so the four stores must already be set when this
  // is built. These are the unwrapped stores: reading policy does not pass through the escalation
  // checks.
  explicit RegistrySources(const Storage& s)
      : roles_(s.roles), role_bindings_(s.role_bindings), cluster_roles_(s.cluster_roles),
        cluster_role_bindings_(s.cluster_role_bindings) {}
  // The interface passes no request context, so these reads are not tied to the end of a request,
  // unlike those made through PolicyRead::In.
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

// Keeps the reason inside the Forbidden error, next to the resource and object name the client
// asked to write.
Error Forbid(const char* resource, const std::string& name, const Error& why) {
  return apierrors::ToError(apierrors::NewForbidden({api::kGroupName, resource}, name, why));
}

// Whether the user holds every rule `role` grants.
template <typename T>
Error RoleEscalation(const srest::Context& ctx, const validation::AuthorizationRuleResolver& resolver, const T& role) {
  Error err = validation::ConfirmNoEscalation(ctx, resolver, role.Rules);
  return err ? Forbid(Kind<T>::kResource, role.ObjectMeta.Name, err) : Error();
}

// Whether the user holds every rule the role `binding` refers to grants in
// `ns`.
template <typename T>
Error BindingEscalation(const srest::Context& ctx, const validation::AuthorizationRuleResolver& resolver,
                        const T& binding, const std::string& ns) {
  auto [rules, err] = resolver.GetRoleReferenceRules(binding.RoleRef, ns);
  // A failure to resolve the role is returned as it is; only a failed comparison of rules becomes
  // Forbidden.
  if (err) return err;
  err = validation::ConfirmNoEscalation(ctx, resolver, rules);
  return err ? Forbid(Kind<T>::kResource, binding.ObjectMeta.Name, err) : Error();
}

// The closure shares ownership of the resolver and looks the policy up anew on each call, so a
// changed role or binding counts from the next check on.
template <typename T>
PolicyBasedStorage::Check RoleCheck(std::shared_ptr<const validation::AuthorizationRuleResolver> resolver) {
  return [resolver](const srest::Context& ctx, const runtime::Object& obj) -> Error {
    const T* role = obj.As<T>();
    if (!role) return base::Internal(Kind<T>::kNotA);
    return RoleEscalation(ctx, *resolver, *role);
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
    // Asked first because permission to bind this role makes the comparison of rules unnecessary:
    // such a user may hand out a role whose rules they do not hold.
    if (validation::BindingAuthorized(ctx, binding->RoleRef, ns, authorizer.get())) return Error();
    return BindingEscalation(ctx, *resolver, *binding, ns);
  };
}


// Without an executor the function runs at once on the calling thread, so callers must not hold a
// lock that it takes.
void PostOr(const std::shared_ptr<base::Executor>& then, std::function<void()> f) {
  if (then) return then->Post(std::move(f));
  f();
}

// The stored policy one check resolves, read ahead of it: the cluster role
// bindings, the namespace's role bindings, and each role one of those that
// name the user refers to (and the binding's own role), as the stores
// answered (errors kept).
class ReadPolicy final : public validation::RoleGetter,
                         public validation::RoleBindingLister,
                         public validation::ClusterRoleGetter,
                         public validation::ClusterRoleBindingLister {
 public:
  // Left as an empty list without error when the context has no user, since the bindings are then
  // not read.
  std::pair<std::vector<Ref<api::ClusterRoleBinding>>, Error> cluster_role_bindings;
  // The one namespace whose role bindings were read; empty when the check has none.
  std::string ns;
  std::pair<std::vector<Ref<api::RoleBinding>>, Error> role_bindings;
  // Keyed by namespace and name. A failed read is stored too, so the check sees the store's own
  // error.
  std::map<std::pair<std::string, std::string>, std::pair<Ref<api::Role>, Error>> roles;
  std::map<std::string, std::pair<Ref<api::ClusterRole>, Error>> cluster_roles;

  // A role that was not read gives an internal error and not a NotFound, so a gap in the reading
  // ahead cannot pass for a role that does not exist.
  std::pair<Ref<api::Role>, Error> GetRole(const std::string& role_ns, const std::string& name) const override {
    auto it = roles.find({role_ns, name});
    if (it == roles.end()) return {nullptr, NotRead()};
    return it->second;
  }
  std::pair<std::vector<Ref<api::RoleBinding>>, Error> ListRoleBindings(const std::string& rb_ns) const override {
    // When `ns` is empty, asking for the empty namespace gives the untouched empty list, without
    // error.
    if (rb_ns != ns) return {{}, NotRead()};
    return role_bindings;
  }
  std::pair<Ref<api::ClusterRole>, Error> GetClusterRole(const std::string& name) const override {
    auto it = cluster_roles.find(name);
    if (it == cluster_roles.end()) return {nullptr, NotRead()};
    return it->second;
  }
  std::pair<std::vector<Ref<api::ClusterRoleBinding>>, Error> ListClusterRoleBindings() const override {
    return cluster_role_bindings;
  }

 private:
  static Error NotRead() { return base::Internal("the policy was not read ahead of the check"); }
};

struct Stores {
  std::shared_ptr<Store> roles, role_bindings, cluster_roles, cluster_role_bindings;
};

// One read of the policy: each store answers on `then` and the next read
// starts from there, no thread waiting in between. The reads carry no user
// and end with the request.
struct PolicyRead {
  // The steps run in a fixed order: cluster role bindings, then role bindings, then the roles that
  // the matching ones refer to. One read is outstanding at a time, so the fields are handed from
  // step to step without a lock.
  Stores stores;
  request::Context ctx;
  validation::UserPtr user;
  std::vector<std::pair<api::RoleRef, std::string>> refs;  // roles to read, with their binding's namespace
  size_t next = 0;
  std::shared_ptr<ReadPolicy> got = std::make_shared<ReadPolicy>();
  std::shared_ptr<base::Executor> then;
  std::function<void(std::shared_ptr<const ReadPolicy>)> done;

  // Takes only the stop signal from the request's context; the user is left out, and the namespace
  // is set only when there is one.
  request::Context In(const std::string& ns) const {
    request::Context c = request::WithStop(request::Context(), ctx.Done());
    return ns.empty() ? c : request::WithNamespace(c, ns);
  }
};

// Starts at most one read and returns; its callback calls in again and goes on at `next`. For two
// references to ClusterRole "view" followed by Role "x", the first "view" is read, the second is
// skipped because it is in the map already, and then "x" is read.
void ReadRoles(const std::shared_ptr<PolicyRead>& r) {
  while (r->next < r->refs.size()) {
    // The index moves on before the read starts, so the callback continues with the following
    // reference and does not repeat this one.
    const auto& [ref, ns] = r->refs[r->next++];
    if (ref.APIGroup != api::kGroupName) continue;
    if (ref.Kind == "Role" && !r->got->roles.contains({ns, ref.Name})) {
      std::pair<std::string, std::string> key{ns, ref.Name};
      return r->stores.roles->GetAsync(r->In(ns), ref.Name, {}, r->then, [r, key](srest::ObjectResult got) {
        // Stored even on error, which also keeps a later reference to the same role from being
        // read again.
        r->got->roles[key] = TypedOne<api::Role>(got);
        ReadRoles(r);
      });
    }
    if (ref.Kind == "ClusterRole" && !r->got->cluster_roles.contains(ref.Name)) {
      return r->stores.cluster_roles->GetAsync(r->In(""), ref.Name, {}, r->then,
                                               [r, name = ref.Name](srest::ObjectResult got) {
                                                 r->got->cluster_roles[name] = TypedOne<api::ClusterRole>(got);
                                                 ReadRoles(r);
                                               });
    }
  }
  // Moved out before the call, so the callback and what it captured are released when it returns,
  // even if something still holds the PolicyRead.
  auto done = std::move(r->done);
  done(r->got);
}

// Second step, taken only with a namespace. If the list fails, the error is kept, the loop has
// nothing to go over, and the roles gathered so far are still read.
void ReadRoleBindings(const std::shared_ptr<PolicyRead>& r) {
  const std::string& ns = r->got->ns;
  r->stores.role_bindings->ListAsync(r->In(ns), {}, r->then, [r](srest::ObjectResult got) {
    r->got->role_bindings = TypedList<api::RoleBinding>(got);
    for (const auto& b : r->got->role_bindings.first) {
      // Only bindings that name the user add a role. This test has to agree with the resolver's
      // own: a binding it passes over but the resolver applies would end in the NotRead error.
      if (validation::AppliesTo(*r->user, b->Subjects, r->got->ns)) r->refs.emplace_back(b->RoleRef, r->got->ns);
    }
    ReadRoles(r);
  });
}

// Reads what resolving the rules of the context's user in `ns` (and the
// role `ref` names, when given) asks of the stores, then hands it to `done`.
void ReadPolicyFor(const Stores& stores, const srest::Context& ctx, const std::string& ns,
                   std::optional<std::pair<api::RoleRef, std::string>> ref, std::shared_ptr<base::Executor> then,
                   std::function<void(std::shared_ptr<const ReadPolicy>)> done) {
  auto r = std::make_shared<PolicyRead>();
  r->stores = stores;
  r->ctx = ctx;
  r->user = ctx.User();
  // The role being bound goes first, with the namespace it is to be resolved in, and is read
  // whether or not the user has any binding.
  if (ref) r->refs.push_back(std::move(*ref));
  r->got->ns = ns;
  r->then = std::move(then);
  r->done = std::move(done);
  // Without a user nothing is resolved.
  if (!r->user) return ReadRoles(r);
  r->stores.cluster_role_bindings->ListAsync(r->In(""), {}, r->then, [r](srest::ObjectResult got) {
    r->got->cluster_role_bindings = TypedList<api::ClusterRoleBinding>(got);
    for (const auto& b : r->got->cluster_role_bindings.first) {
      // Cluster-wide bindings match subjects and look up roles with an empty namespace.
      if (validation::AppliesTo(*r->user, b->Subjects, "")) r->refs.emplace_back(b->RoleRef, "");
    }
    // Without a namespace there are no role bindings to list, so the roles come next.
    if (r->got->ns.empty()) return ReadRoles(r);
    ReadRoleBindings(r);
  });
}

// One snapshot serves as all four sources, so resolving runs in memory and does not block. The
// blocking path uses the same resolver class over the live stores, so both apply the same rules.
std::shared_ptr<const validation::DefaultRuleResolver> ResolverOver(std::shared_ptr<const ReadPolicy> read) {
  return std::make_shared<const validation::DefaultRuleResolver>(read, read, read, read);
}

// Whether the authorizer lets the user bind, asked holding no thread: a
// member that cannot decide at once (a webhook) starts its wait, and the
// authorizer is asked again on `then` once that wait is over.
struct BindAsk {
  srest::Context ctx;
  api::RoleRef ref;
  std::string ns;
  authz::AuthorizerPtr authorizer;
  std::shared_ptr<base::Executor> then;
  std::function<void(bool)> done;
  // Carries the wait out of one ask and its result into the next.
  authz::Later later;
};

// One wait of a BindAsk: its own state lives until the wait ends (which may
// come before the call that started it returned, on any thread).
struct BindWait {
  base::Mutex mu;
  // Settles which side came first, the end of the wait or the return of the call that started it.
  bool ended GUARDED_BY(mu) = false;
  // What the wait returned, held here so that it stays alive until the wait is over.
  std::shared_ptr<void> kept GUARDED_BY(mu);
};

// Asks once and then either finishes or starts a wait whose end calls this again. Only the old
// wait is cleared here; `found` stays, since it is the answer this round is asked with.
void AskBind(const std::shared_ptr<BindAsk>& a) {
  a->later.wait = nullptr;
  a->later.wait_by = nullptr;
  bool allowed;
  {
    // The inner block limits the deferred mode to this one call.
    authz::AskingLater asking(&a->later);
    allowed = validation::BindingAuthorized(a->ctx, a->ref, a->ns, a->authorizer.get());
  }
  // An allow is final even if some member wanted to wait. A refusal is final only when no wait was
  // requested, because the waiting member might still allow.
  if (!a->later.wait || allowed) {
    auto done = std::move(a->done);
    return done(allowed);
  }
  auto wait = std::move(a->later.wait);
  a->later.wait = nullptr;
  auto w = std::make_shared<BindWait>();
  // `by` is copied into the callback because the next ask clears wait_by.
  std::shared_ptr<void> kept = wait([a, w, by = a->later.wait_by](std::shared_ptr<const void> found) {
    std::shared_ptr<void> over;
    {
      // If the wait ends first, `kept` is still empty here and the flag tells the code below not
      // to store it. If the call returned first, the state is taken out here. Either way it does
      // not stay behind in the BindWait.
      base::MutexLock l(w->mu);
      w->ended = true;
      over = std::move(w->kept);
    }
    // The wait's state goes on the executor, after its own call is over.
    PostOr(a->then, [a, found = std::move(found), by, over = std::move(over)]() mutable {
      // Let go before asking again, so the finished wait's state is gone by the time another one
      // may start.
      over = nullptr;
      a->later.found = std::move(found);
      a->later.found_by = by;
      AskBind(a);
    });
  });
  base::MutexLock l(w->mu);
  // When the wait has already ended, the local `kept` is dropped on return; being declared before
  // the lock, it is destroyed after the mutex is released.
  if (!w->ended) w->kept = std::move(kept);
}

// The asynchronous counterpart of RoleCheck: same verdict function, but over policy read ahead.
// For a cluster role the namespace may be absent, and then only cluster role bindings count.
template <typename T>
PolicyBasedStorage::LaterCheck RoleLaterCheck(Stores stores) {
  return [stores](const srest::Context& ctx, srest::ObjectPtr obj, std::shared_ptr<base::Executor> then,
                  PolicyBasedStorage::Checked done) {
    if (!obj->As<T>()) return done(base::Internal(Kind<T>::kNotA));
    ReadPolicyFor(stores, ctx, ctx.Namespace().value_or(""), std::nullopt, std::move(then),
                  [ctx, obj, done = std::move(done)](std::shared_ptr<const ReadPolicy> read) {
                    // A request that ended midway may have cut the reads short, so its own error
                    // is reported and not a verdict over incomplete policy.
                    if (!ctx.Err().ok()) return done(ctx.Err());
                    done(RoleEscalation(ctx, *ResolverOver(read), *obj->As<T>()));
                  });
  };
}

// Takes the same steps as BindingCheck: type, namespace, authorizer, then rules. The policy is
// read only after the authorizer has said no, so a user allowed to bind costs no store reads.
template <typename T>
PolicyBasedStorage::LaterCheck BindingLaterCheck(Stores stores, authz::AuthorizerPtr authorizer) {
  return [stores, authorizer](const srest::Context& ctx, srest::ObjectPtr obj, std::shared_ptr<base::Executor> then,
                              PolicyBasedStorage::Checked done) {
    const T* binding = obj->As<T>();
    if (!binding) return done(base::Internal(Kind<T>::kNotA));
    std::string ns;
    if constexpr (Kind<T>::kNamespaced) {
      // The request's namespace (from the path), never the object's.
      if (!ctx.Namespace()) return done(apierrors::ToError(apierrors::NewBadRequest("namespace is required")));
      ns = *ctx.Namespace();
    }
    auto a = std::make_shared<BindAsk>();
    a->ctx = ctx;
    a->ref = binding->RoleRef;
    a->ns = ns;
    a->authorizer = authorizer;
    a->then = then;
    // Captures `obj` to keep the binding alive through the waits, and fetches the typed pointer
    // from it again.
    a->done = [stores, ctx, obj, ns, then, done = std::move(done)](bool allowed) mutable {
      if (allowed) return done(Error());
      if (!ctx.Err().ok()) return done(ctx.Err());
      const T* binding = obj->As<T>();
      // Two namespaces are in play: the context's one selects the user's own bindings, and `ns` is
      // where the new binding's role is looked up. For a cluster role binding the second is empty.
      ReadPolicyFor(stores, ctx, ctx.Namespace().value_or(""), std::make_pair(binding->RoleRef, ns), then,
                    [ctx, obj, ns, done = std::move(done)](std::shared_ptr<const ReadPolicy> read) {
                      if (!ctx.Err().ok()) return done(ctx.Err());
                      done(BindingEscalation(ctx, *ResolverOver(read), *obj->As<T>(), ns));
                    });
    };
    AskBind(a);
  };
}

// A pass of an update stopped where its check is due.
class CheckDue final : public machinery::util::errors::ErrorValue {
 public:
  // UpdatePass recognises this error by its type, so the text can change freely but the type must
  // survive the way through the store.
  std::string Text() const override { return "the update's escalation check is due"; }
};

// The version of a stored state (none: "").
std::string VersionOf(const srest::ObjectPtr& obj) {
  if (!obj) return "";
  auto m = ::unicorv::machinery::api::meta::Accessor(*obj);
  if (!m.ok()) return "";
  // The UID is included so that an object deleted and created again under the same name counts as
  // a different state, even if the resource versions were equal.
  return (*m)->UID + "/" + (*m)->ResourceVersion;
}

}  // namespace

srest::ObjectResult PolicyBasedStorage::Create(const srest::Context& ctx, const srest::ObjectPtr& obj,
                                              bool include_uninitialized) const {
  // The check comes before the store is touched, so a refused create writes nothing.
  if (!validation::EscalationAllowed(ctx)) {
    if (Error err = check_(ctx, *obj)) return {nullptr, err};
  }
  return store_->Create(ctx, obj, include_uninitialized);
}

void PolicyBasedStorage::CreateAsync(const srest::Context& ctx, const srest::ObjectPtr& obj,
                                     bool include_uninitialized, std::shared_ptr<base::Executor> then,
                                     srest::CreatedFunc done) const {
  if (validation::EscalationAllowed(ctx)) {
    return store_->CreateAsync(ctx, obj, include_uninitialized, std::move(then), std::move(done));
  }
  // The callback holds the store itself and not this wrapper; `then` is copied, as both the check
  // and the later create need it.
  later_check_(ctx, obj, then,
               [store = store_, ctx, obj, include_uninitialized, then, done = std::move(done)](Error err) mutable {
                 if (err) return done({nullptr, err});
                 store->CreateAsync(ctx, obj, include_uninitialized, std::move(then), std::move(done));
               });
}

std::shared_ptr<const srest::UpdatedObjectInfo> PolicyBasedStorage::CheckedHere(
    std::shared_ptr<const srest::UpdatedObjectInfo> info) const {
  // The check runs on the new object inside the store's update, again on
  // every retry after a conflicting write.
  return srest::WrapUpdatedObjectInfo(
      std::move(info),
      {[check = check_](const srest::Context& c, const srest::ObjectPtr& obj, const srest::ObjectPtr&) -> srest::ObjectResult {
        // Returning an error from here ends the store's update before the new object is written.
        if (Error err = check(c, *obj)) return {nullptr, err};
        return {obj, Error()};
      }});
}

srest::UpdateResult PolicyBasedStorage::Update(const srest::Context& ctx, const std::string& name,
                                              const srest::UpdatedObjectInfo& info) const {
  if (validation::EscalationAllowed(ctx)) return store_->Update(ctx, name, info);
  // Wraps the caller's reference in a pointer that deletes nothing. This holds only because the
  // call below is synchronous and `info` outlives it; UpdateAsync takes a shared pointer for that
  // reason.
  std::shared_ptr<const srest::UpdatedObjectInfo> borrowed(&info, [](const srest::UpdatedObjectInfo*) {});
  return store_->Update(ctx, name, *CheckedHere(std::move(borrowed)));
}

// An update checked holding no thread. Its pass through the store stops
// at the new state, the check is made on it, and the next pass writes the
// checked state when the stored one is still the one it came from (else
// it stops again, for the new state's check).
struct PolicyBasedStorage::LaterUpdate {
  srest::Context ctx;
  std::string name;
  std::shared_ptr<const srest::UpdatedObjectInfo> info;
  std::shared_ptr<base::Executor> then;
  srest::UpdatedFunc done;
  // Guards the three fields below, which both the function run inside the store's update and the
  // callbacks of UpdatePass use.
  base::Mutex mu;
  // The new state a pass stopped at, waiting to be picked up for its check.
  srest::ObjectPtr pending GUARDED_BY(mu);
  // The state that passed its check, or null while none has.
  srest::ObjectPtr checked GUARDED_BY(mu);
  // The version of the stored object that the pending or checked state was made from.
  std::string checked_against GUARDED_BY(mu);
};

void PolicyBasedStorage::UpdateAsync(const srest::Context& ctx, const std::string& name,
                                     std::shared_ptr<const srest::UpdatedObjectInfo> info,
                                     std::shared_ptr<base::Executor> then, srest::UpdatedFunc done) const {
  if (validation::EscalationAllowed(ctx)) {
    return store_->UpdateAsync(ctx, name, std::move(info), std::move(then), std::move(done));
  }
  auto u = std::make_shared<LaterUpdate>();
  u->ctx = ctx;
  u->name = name;
  u->then = std::move(then);
  u->done = std::move(done);
  // The update owns `info`, which owns the function below; a strong pointer in it would form a
  // cycle that is never freed. The callbacks in UpdatePass hold the update while it runs.
  std::weak_ptr<LaterUpdate> weak = u;
  u->info = srest::WrapUpdatedObjectInfo(
      std::move(info),
      {[weak, copier = store_->Copier](const srest::Context&, const srest::ObjectPtr& obj,
                                       const srest::ObjectPtr& old) -> srest::ObjectResult {
        auto u = weak.lock();
        if (!u) return {nullptr, base::Internal("the update ended")};
        base::MutexLock l(u->mu);
        // Say the stored version is "u/5": the first pass stops and notes it, the check passes,
        // and the next pass writes if it still finds "u/5". If another writer has made it "u/6",
        // this pass stops again and the newly computed state is checked.
        if (u->checked && VersionOf(old) == u->checked_against) {
          // Each pass writes its own copy: the store prepares it in place.
          if (!copier) return {std::make_shared<machinery::runtime::Object>(*u->checked), Error()};
          auto copy = copier->Copy(*u->checked);
          if (!copy.ok()) return {nullptr, copy.status()};
          return {std::move(*copy), Error()};
        }
        // The earlier approval is cleared together with noting the new version, so it cannot be
        // applied to a state it was not given for.
        u->pending = obj;
        u->checked = nullptr;
        u->checked_against = VersionOf(old);
        return {nullptr, Error(std::make_shared<const CheckDue>())};
      }});
  UpdatePass(std::move(u));
}

// One round of the update: a pass through the store, and if that stops with CheckDue, the check
// and then another round. Any other result, success or failure, goes to the caller.
void PolicyBasedStorage::UpdatePass(std::shared_ptr<LaterUpdate> u) const {
  // The callbacks use `this`, so the storage must outlive the updates it has started.
  store_->UpdateAsync(u->ctx, u->name, u->info, u->then, [this, u](srest::UpdateResult r) {
    if (!r.err.As<CheckDue>()) {
      auto done = std::move(u->done);
      return done(std::move(r));
    }
    srest::ObjectPtr obj;
    {
      // Locked only to take the state over; the check runs without the mutex, because it may take
      // long and finish on another thread.
      base::MutexLock l(u->mu);
      obj = u->pending;
      u->pending = nullptr;
    }
    later_check_(u->ctx, obj, u->then, [this, u, obj](Error err) {
      if (err) {
        auto done = std::move(u->done);
        return done({nullptr, false, err});
      }
      {
        // Must be set before the next pass starts, or that pass would find nothing checked and
        // stop again.
        base::MutexLock l(u->mu);
        u->checked = obj;
      }
      UpdatePass(u);
    });
  });
}

base::Result<Storage> NewStorage(std::shared_ptr<const generic::RESTOptionsGetter> options,
                                 authz::AuthorizerPtr authorizer) {
  Storage s;
  UNICORV_ASSIGN_OR_RETURN(s.roles, NewREST<api::Role>(options));
  UNICORV_ASSIGN_OR_RETURN(s.role_bindings, NewREST<api::RoleBinding>(options));
  UNICORV_ASSIGN_OR_RETURN(s.cluster_roles, NewREST<api::ClusterRole>(options));
  UNICORV_ASSIGN_OR_RETURN(s.cluster_role_bindings, NewREST<api::ClusterRoleBinding>(options));
  // Built only now because it copies the four store pointers set above.
  auto sources = std::make_shared<const RegistrySources>(s);
  s.resolver = std::make_shared<const validation::DefaultRuleResolver>(sources, sources, sources, sources);
  const Stores stores{s.roles, s.role_bindings, s.cluster_roles, s.cluster_role_bindings};
  // `served` holds the guarded form of each store under its resource name, while the plain stores
  // stay in the Storage. Each wrapper gets a blocking check over the live resolver and a later
  // check that reads the stores itself.
  s.served["roles"] = std::make_shared<PolicyBasedStorage>(s.roles, RoleCheck<api::Role>(s.resolver),
                                                           RoleLaterCheck<api::Role>(stores));
  // Only the two binding kinds take the authorizer, since permission to bind can replace holding
  // the rules.
  s.served["rolebindings"] =
      std::make_shared<PolicyBasedStorage>(s.role_bindings, BindingCheck<api::RoleBinding>(s.resolver, authorizer),
                                           BindingLaterCheck<api::RoleBinding>(stores, authorizer));
  s.served["clusterroles"] = std::make_shared<PolicyBasedStorage>(
      s.cluster_roles, RoleCheck<api::ClusterRole>(s.resolver), RoleLaterCheck<api::ClusterRole>(stores));
  s.served["clusterrolebindings"] = std::make_shared<PolicyBasedStorage>(
      s.cluster_role_bindings, BindingCheck<api::ClusterRoleBinding>(s.resolver, authorizer),
      BindingLaterCheck<api::ClusterRoleBinding>(stores, authorizer));
  return s;
}

}  // namespace unicorv::pkg::registry::rbac
