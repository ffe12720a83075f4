/*
 * Writes the built-in RBAC policy into the registry stores and offers that work as a start-up
 * hook. BootstrapRoles repeats ReconcileBootstrapPolicy until a pass returns no error; a pass
 * hands the policy's objects to ReconcileRole and ReconcileBinding, which run the reconcilers
 * through the modifier interfaces. RoleWriter and BindingWriter implement those interfaces over
 * StoreWriter, which converts between API objects and the views RuleOwner and Binding and acts as
 * the server's own user. A Conflict is retried for the one object inside the pass, while any other
 * error is left to the next pass.
 */
#include "pkg/registry/rbac/rest/bootstrap.h"

#include <algorithm>

#include "base/log.h"
#include "fmt/format.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/wait/wait.h"
#include "pkg/api/register.h"
#include "pkg/client/retry/retry.h"
#include "pkg/apis/rbac/helpers.h"
#include "plugin/pkg/auth/authorizer/rbac/bootstrappolicy/policy.h"
#include "server/authentication/user/user.h"
#include "server/endpoints/request/context.h"
#include "server/registry/rest/create.h"
#include "server/registry/rest/update.h"
#include "server/storage/errors.h"

namespace unicorv::pkg::registry::rbac::rest {

namespace runtime = ::unicorv::machinery::runtime;
namespace apierrors = ::unicorv::machinery::api::errors;
namespace request = ::unicorv::server::endpoints::request;
namespace srest = ::unicorv::server::registry::rest;
namespace policy = ::unicorv::plugin::pkg::auth::authorizer::rbac::bootstrappolicy;
namespace wait = ::unicorv::machinery::util::wait;
namespace storage = ::unicorv::server::storage;
using Error = ::unicorv::machinery::util::errors::Error;
using reconciliation::Binding;
using reconciliation::RuleOwner;

namespace {

// The server acting on its own behalf: no escalation check applies.
request::Context ServerContext(const std::string& ns) {
  auto ctx = request::WithUser(request::Context(),
                               server::authentication::user::MakeInfo("system:apiserver", "",
                                                                      std::vector<std::string>{"system:masters"}));
  // An empty `ns` means a cluster-scoped object, whose context must carry no namespace.
  return ns.empty() ? ctx : request::WithNamespace(ctx, ns);
}

// The metadata is copied whole, resource version and UID included. Update relies on the version
// coming along, and Replace has to clear both fields first.
template <typename T>
T ToObject(const RuleOwner& r) {
  T t;
  t.ObjectMeta = r.meta;
  t.Rules = r.rules;
  return t;
}
template <typename T>
T ToObject(const Binding& b) {
  T t;
  t.ObjectMeta = b.meta;
  t.Subjects = b.subjects;
  t.RoleRef = b.role_ref;
  return t;
}
// Overloads of View let Typed turn a stored object back into its view without naming the kind. The
// `V` of a StoreWriter must therefore be what View returns for its `T`.
RuleOwner View(const api::Role& r) { return reconciliation::FromRole(r); }
RuleOwner View(const api::ClusterRole& r) { return reconciliation::FromClusterRole(r); }
Binding View(const api::RoleBinding& b) { return reconciliation::FromRoleBinding(b); }
Binding View(const api::ClusterRoleBinding& b) { return reconciliation::FromClusterRoleBinding(b); }

// Reads and writes one kind through its store. `V` is the view type.
template <typename T, typename V>
class StoreWriter {
 public:
  StoreWriter(std::shared_ptr<Store> store, EnsureNamespaceFunc ensure)
      : store_(std::move(store)), ensure_(std::move(ensure)) {}

  std::pair<V, Error> Get(const std::string& ns, const std::string& name) const {
    return Typed(store_->Get(ServerContext(ns), name, {}));
  }
  // The namespace is ensured before the write, and a failure there ends the call with nothing
  // stored. Cluster-scoped writers are built with a null `ensure_`, and an object without a
  // namespace skips the step too.
  std::pair<V, Error> Create(const V& v) const {
    if (ensure_ && !v.meta.Namespace.empty()) {
      if (Error err = ensure_(v.meta.Namespace)) return {V{}, err};
    }
    return Typed(store_->Create(ServerContext(v.meta.Namespace), runtime::MakeObject(ToObject<T>(v)), false));
  }
  // Carries the stored resource version: a change by anybody else in
  // between is a Conflict.
  std::pair<V, Error> Update(const V& v) const {
    auto info = srest::DefaultUpdatedObjectInfo(runtime::MakeObject(ToObject<T>(v)), &::unicorv::pkg::api::Scheme());
    // The store's update result is a struct with `object` and `err`, so it is repacked as the pair
    // that Typed takes.
    auto r = store_->Update(ServerContext(v.meta.Namespace), v.meta.Name, *info);
    return Typed({r.object, r.err});
  }
  // One compare-and-swap on the key: the new binding takes the place of the
  // stored one only while that still has `uid`.
  std::pair<V, Error> Replace(const V& v, const std::string& uid) const {
    const request::Context ctx = ServerContext(v.meta.Namespace);
    // The replacement counts as a new object, so it must not carry the identity or version of the
    // one it displaces. The caller's `v` stays as it was.
    V fresh = v;
    fresh.meta.ResourceVersion.clear();
    fresh.meta.UID.clear();
    runtime::ObjectPtr obj = runtime::MakeObject(ToObject<T>(fresh));
    // The write below goes straight to the storage and not through the store's Create, so the
    // preparation for a create has to be run here. An error from it leaves the stored binding
    // alone.
    if (Error err = srest::BeforeCreate(*store_->CreateStrategy, ctx, *obj)) return {V{}, err};
    auto [key, kerr] = store_->KeyFunc(ctx, v.meta.Name);
    if (kerr) return {V{}, kerr};
    runtime::ObjectPtr out = store_->NewFunc();
    const auto& qr = store_->QualifiedResource;
    const std::string name = v.meta.Name;
    Error err = store_->Storage->GuaranteedUpdate(
        ctx, key, out, false, nullptr,
        storage::SimpleUpdate([&](runtime::ObjectPtr current) -> std::pair<runtime::ObjectPtr, Error> {
          // `cur` is null both when nothing is stored and when the stored object is of another
          // type; either case is answered like a changed UID.
          const T* cur = current ? current->As<T>() : nullptr;
          // If the caller read UID A and somebody has since deleted and recreated the binding as
          // B, this returns a Conflict and B stays. Comparing names alone would overwrite B, as
          // both have the same key.
          if (!cur || cur->ObjectMeta.UID != uid) {
            return {nullptr, apierrors::ToError(apierrors::NewConflict(qr, name, base::Aborted("the binding was replaced")))};
          }
          return {obj, Error()};
        }),
        nullptr);
    if (err) {
      // The order matters: the Conflict raised in the callback is already a status error and
      // passes unchanged. Raw storage errors are then translated, so that a lost race reaches
      // RetryOnConflict as a Conflict too.
      if (apierrors::AsStatusError(err)) return {V{}, err};
      if (storage::IsKeyNotFound(err)) return {V{}, apierrors::ToError(apierrors::NewNotFound(qr, name))};
      if (storage::IsResourceVersionConflict(err)) return {V{}, apierrors::ToError(apierrors::NewConflict(qr, name, err))};
      return {V{}, err};
    }
    return Typed({out, Error()});
  }

 private:
  // Shared tail of the calls above: an error comes back with an empty view, and a null or wrongly
  // typed object becomes an Internal error, so callers may use the view whenever the error is
  // empty.
  static std::pair<V, Error> Typed(const srest::ObjectResult& r) {
    if (r.second) return {V{}, r.second};
    const T* t = r.first ? r.first->As<T>() : nullptr;
    if (!t) return {V{}, base::Internal("unexpected object")};
    return {View(*t), Error()};
  }
  std::shared_ptr<Store> store_;
  // Null for cluster-scoped kinds; Create tests it before calling.
  EnsureNamespaceFunc ensure_;
};

// Binds one role kind to the modifier interface by forwarding to StoreWriter, so the reconciler
// treats Role and ClusterRole alike.
template <typename T>
class RoleWriter final : public reconciliation::RuleOwnerModifier {
 public:
  RoleWriter(std::shared_ptr<Store> s, EnsureNamespaceFunc e) : w_(std::move(s), std::move(e)) {}
  std::pair<RuleOwner, Error> Get(const std::string& ns, const std::string& name) const override { return w_.Get(ns, name); }
  std::pair<RuleOwner, Error> Create(const RuleOwner& r) const override { return w_.Create(r); }
  std::pair<RuleOwner, Error> Update(const RuleOwner& r) const override { return w_.Update(r); }

 private:
  StoreWriter<T, RuleOwner> w_;
};

// The binding counterpart of RoleWriter. It also forwards Replace, which the role interface has no
// use for here because a role is changed in place.
template <typename T>
class BindingWriter final : public reconciliation::RoleBindingModifier {
 public:
  BindingWriter(std::shared_ptr<Store> s, EnsureNamespaceFunc e) : w_(std::move(s), std::move(e)) {}
  std::pair<Binding, Error> Get(const std::string& ns, const std::string& name) const override { return w_.Get(ns, name); }
  std::pair<Binding, Error> Create(const Binding& b) const override { return w_.Create(b); }
  std::pair<Binding, Error> Update(const Binding& b) const override { return w_.Update(b); }
  std::pair<Binding, Error> Replace(const Binding& b, const std::string& uid) const override {
    return w_.Replace(b, uid);
  }

 private:
  StoreWriter<T, Binding> w_;
};

// Two rules give "[a b]" and an empty list gives "[]".
std::string RulesText(const std::vector<api::PolicyRule>& rules) {
  std::vector<std::string> parts;
  for (const auto& r : rules) parts.push_back(api::String(r));
  return fmt::format("[{}]", fmt::join(parts, " "));
}
std::string SubjectsText(const std::vector<api::Subject>& subjects) {
  std::vector<std::string> parts;
  // The doubled braces print literal ones. A Group "system:nodes" of API group g without a
  // namespace reads "{Group g system:nodes }", with the blank before the empty namespace kept.
  for (const auto& s : subjects) parts.push_back(fmt::format("{{{} {} {} {}}}", s.Kind, s.APIGroup, s.Name, s.Namespace));
  return fmt::format("[{}]", fmt::join(parts, " "));
}

// Runs `run` again after a Conflict (the client's back-off: 10 ms, then
// five times longer, at most four runs), keeping the last run's result.
template <typename R>
std::pair<R, Error> RetryOnConflict(const std::function<std::pair<R, Error>()>& run, base::clock::Clock& clk) {
  // Declared outside the callback because the retry helper passes on just the error. R must be
  // default constructible.
  R out{};
  Error err = pkg::client::retry::RetryOnConflict(
      pkg::client::retry::kDefaultBackoff,
      [&] {
        // The whole of `run` is repeated, so it has to read the stored object itself; a copy read
        // outside would bring the same stale version to each attempt.
        auto [r, e] = run();
        out = std::move(r);
        return e;
      },
      clk);
  return {std::move(out), std::move(err)};
}

// What the object is called in log lines: kind.group/name [in ns].
struct Label {
  // Not owned: it must point at text that outlives the label, such as the string literals passed
  // in this code.
  const char* kind;
  std::string name, ns;
  // With an empty `ns` the result stops after the name, as in "clusterrole.<group>/view";
  // otherwise it goes on, as in "role.<group>/x in ns".
  std::string Text() const {
    std::string s = fmt::format("{}.{}/{}", kind, api::kGroupName, name);
    if (!ns.empty()) s += " in " + ns;
    return s;
  }
};

Error ReconcileRole(const RuleOwner& expected, const reconciliation::RuleOwnerModifier& client, const Label& l,
                    base::clock::Clock& clk) {
  reconciliation::ReconcileRoleOptions o{expected, true, false, &client};
  // `o` keeps a bare pointer to `client`, which is fine as both live until this call returns. Run
  // is called afresh on each attempt.
  auto [r, err] = RetryOnConflict<reconciliation::RoleResult>([&] { return o.Run(); }, clk);
  if (err) {
    base::LogError("unable to reconcile {}: {}", l.Text(), err.Text());
    return err;
  }
  // The protected case must be tested first: the result still names the operation that was called
  // for, so a protected role would otherwise be logged as updated or created.
  if (r.is_protected && r.operation != reconciliation::Operation::kNone) {
    base::LogWarning("skipped reconcile-protected {} with missing permissions: {}", l.Text(), RulesText(r.missing_rules));
  } else if (r.operation == reconciliation::Operation::kUpdate) {
    base::LogInfo("updated {} with additional permissions: {}", l.Text(), RulesText(r.missing_rules));
  } else if (r.operation == reconciliation::Operation::kCreate) {
    // A namespaced role's line ends in a blank: log readers match the
    // line as it has always been written.
    base::LogInfo("created {}{}", l.Text(), l.ns.empty() ? "" : " ");
  }
  return Error();
}

Error ReconcileBinding(const Binding& expected, const reconciliation::RoleBindingModifier& client, const Label& l,
                       base::clock::Clock& clk) {
  reconciliation::ReconcileRoleBindingOptions o{expected, true, false, &client};
  auto [r, err] = RetryOnConflict<reconciliation::BindingResult>([&] { return o.Run(); }, clk);
  if (err) {
    base::LogError("unable to reconcile {}: {}", l.Text(), err.Text());
    return err;
  }
  // Same order as in ReconcileRole, and for the same reason. Bindings have one more outcome,
  // kRecreate, seen when the stored binding points at another role.
  if (r.is_protected && r.operation != reconciliation::Operation::kNone) {
    base::LogWarning("skipped reconcile-protected {} with missing subjects: {}", l.Text(), SubjectsText(r.missing_subjects));
  } else if (r.operation == reconciliation::Operation::kUpdate) {
    base::LogInfo("updated {} with additional subjects: {}", l.Text(), SubjectsText(r.missing_subjects));
  } else if (r.operation == reconciliation::Operation::kCreate) {
    base::LogInfo("created {}", l.Text());
  } else if (r.operation == reconciliation::Operation::kRecreate) {
    base::LogInfo("recreated {}", l.Text());
  }
  return Error();
}

// Takes `drop` off the stored binding (unless it is protected): subjects a
// binding filter took off the built-in one must not keep an earlier grant.
Error DropSubjects(const reconciliation::RoleBindingModifier& client, const Label& l,
                   const std::vector<api::Subject>& drop, base::clock::Clock& clk) {
  // Most bindings have nothing filtered out, and this spares them a read of the store.
  if (drop.empty()) return Error();
  auto [_, err] = RetryOnConflict<Binding>(
      [&]() -> std::pair<Binding, Error> {
        // The empty namespace limits this function to cluster role bindings. Reading inside the
        // callback gives each retry the current version and subjects.
        auto [stored, gerr] = client.Get("", l.name);
        if (gerr) return {Binding{}, gerr};
        // Protection is the annotation with exactly the value "false"; a missing annotation or
        // another value lets the removal go on. A protected binding is returned as a success, so
        // it does not fail the pass.
        auto it = stored.meta.Annotations.find(reconciliation::kProtectAnnotation);
        if (it != stored.meta.Annotations.end() && it->second == "false") return {stored, Error()};
        std::vector<api::Subject> kept;
        for (const auto& s : stored.subjects) {
          if (std::find(drop.begin(), drop.end(), s) == drop.end()) kept.push_back(s);
        }
        // Equal sizes mean no stored subject is in `drop`. Leaving here keeps repeated passes from
        // writing and logging when there is nothing to remove.
        if (kept.size() == stored.subjects.size()) return {stored, Error()};
        stored.subjects = std::move(kept);
        auto r = client.Update(stored);
        if (!r.second) base::LogInfo("removed subjects {} from {}", SubjectsText(drop), l.Text());
        return r;
      },
      clk);
  if (err) base::LogError("unable to reconcile {}: {}", l.Text(), err.Text());
  return err;
}

}  // namespace

// Cluster-scoped objects have no namespace to ensure, hence the null function.
std::shared_ptr<const reconciliation::RuleOwnerModifier> NewClusterRoleModifier(std::shared_ptr<Store> store) {
  return std::make_shared<const RoleWriter<api::ClusterRole>>(std::move(store), nullptr);
}
std::shared_ptr<const reconciliation::RuleOwnerModifier> NewRoleModifier(std::shared_ptr<Store> store,
                                                                          EnsureNamespaceFunc ensure_namespace) {
  return std::make_shared<const RoleWriter<api::Role>>(std::move(store), std::move(ensure_namespace));
}
std::shared_ptr<const reconciliation::RoleBindingModifier> NewClusterRoleBindingModifier(std::shared_ptr<Store> store) {
  return std::make_shared<const BindingWriter<api::ClusterRoleBinding>>(std::move(store), nullptr);
}
std::shared_ptr<const reconciliation::RoleBindingModifier> NewRoleBindingModifier(
    std::shared_ptr<Store> store, EnsureNamespaceFunc ensure_namespace) {
  return std::make_shared<const BindingWriter<api::RoleBinding>>(std::move(store), std::move(ensure_namespace));
}

BootstrapOptions OptionsFor(const Storage& s, EnsureNamespaceFunc ensure_namespace) {
  BootstrapOptions o;
  // `ensure_namespace` is passed by copy to both namespaced writers. The interval, time-out and
  // clock keep the defaults of BootstrapOptions.
  o.cluster_roles = NewClusterRoleModifier(s.cluster_roles);
  o.roles = NewRoleModifier(s.roles, ensure_namespace);
  o.cluster_role_bindings = NewClusterRoleBindingModifier(s.cluster_role_bindings);
  o.role_bindings = NewRoleBindingModifier(s.role_bindings, ensure_namespace);
  return o;
}

Error ReconcileBootstrapPolicy(const BootstrapOptions& o) {
  base::clock::Clock& clk = o.clock ? *o.clock : base::clock::RealClock::Get();
  // The store must answer before anything is written.
  if (auto [_, err] = o.cluster_roles->Get("", "cluster-admin"); err && !apierrors::IsNotFound(err)) {
    // Returned at once and not collected with the errors below: nothing has been written yet, and
    // BootstrapRoles will try the whole pass again.
    return base::Unavailable("unable to initialize clusterroles: " + err.Text());
  }
  if (auto [_, err] = o.cluster_role_bindings->Get("", "cluster-admin"); err && !apierrors::IsNotFound(err)) {
    return base::Unavailable("unable to initialize clusterrolebindings: " + err.Text());
  }
  // One failing object does not stop the others. Their errors are gathered here, and what was
  // written stays written for the next pass to find.
  std::vector<Error> errors;
  auto note = [&](Error e) {
    if (e) errors.push_back(std::move(e));
  };
  std::vector<api::ClusterRole> roles = policy::ClusterRoles();
  const auto& controller_roles = policy::BootstrapControllerRoles();
  // Controller roles are appended to a local copy, so the policy's own list is not changed and one
  // loop serves both.
  roles.insert(roles.end(), controller_roles.begin(), controller_roles.end());
  for (const auto& r : roles) {
    note(ReconcileRole(reconciliation::FromClusterRole(r), *o.cluster_roles, {"clusterrole", r.ObjectMeta.Name, ""}, clk));
  }
  std::vector<api::ClusterRoleBinding> bindings = policy::ClusterRoleBindings();
  const auto& controller_bindings = policy::BootstrapControllerRoleBindings();
  bindings.insert(bindings.end(), controller_bindings.begin(), controller_bindings.end());
  for (const auto& b : bindings) {
    const Label l{"clusterrolebinding", b.ObjectMeta.Name, ""};
    Error err = ReconcileBinding(reconciliation::FromClusterRoleBinding(b), *o.cluster_role_bindings, l, clk);
    // Runs after a successful reconcile, when the binding is known to exist. It is a step of its
    // own because reconciling here adds missing subjects and leaves surplus ones in place. A
    // reconcile error is kept and not overwritten.
    if (!err) err = DropSubjects(*o.cluster_role_bindings, l, policy::FilteredOutSubjects(b.ObjectMeta.Name), clk);
    note(err);
  }
  for (const auto& [ns, list] : policy::BootstrapNamespaceRoles()) {
    // The map key `ns` goes into the log label alone; the namespace written to is the one in the
    // role's own metadata.
    for (const auto& r : list) note(ReconcileRole(reconciliation::FromRole(r), *o.roles, {"role", r.ObjectMeta.Name, ns}, clk));
  }
  for (const auto& [ns, list] : policy::BootstrapNamespaceRoleBindings()) {
    for (const auto& b : list) {
      note(ReconcileBinding(reconciliation::FromRoleBinding(b), *o.role_bindings, {"rolebinding", b.ObjectMeta.Name, ns}, clk));
    }
  }
  // With no errors gathered this yields the empty error, which BootstrapRoles reads as a finished
  // pass.
  return machinery::util::errors::NewAggregate(errors);
}

base::Status BootstrapRoles(const BootstrapOptions& o, std::stop_token stop) {
  base::clock::Clock& clk = o.clock ? *o.clock : base::clock::RealClock::Get();
  // Lives outside `pass` so that the final message can say why the latest pass failed, and not
  // just that time ran out.
  Error last;
  auto pass = [&]() -> wait::ConditionResult {
    last = ReconcileBootstrapPolicy(o);
    if (last) base::LogError("{}", last.Text());
    // The error half stays empty even after a failed pass: a failure means "not yet", and filling
    // it in would present the failure as a reason to stop polling.
    return {!last, {}};
  };
  // The first pass runs at once: the server is not healthy until one passes,
  // and the store usually answers by the time the server serves.
  if (!stop.stop_requested() && pass().done) return base::OkStatus();
  base::Status st = wait::WaitFor(wait::Poller(o.interval, o.timeout, clk), pass, stop);
  if (st.ok()) return st;
  std::string why = st.message();
  // Gives, for example, "timed out waiting for the condition: store down". `last` is empty when
  // `stop` was requested before any pass ran.
  if (last) why += ": " + last.Text();
  return base::Unavailable("unable to initialize roles: " + why);
}

}  // namespace unicorv::pkg::registry::rbac::rest

namespace unicorv::pkg::registry::rbac::rest {

// The hook holds its own copy of `o`, which keeps the modifiers alive through their shared
// pointers. `clock` is a bare pointer, so a clock set there must outlive the hook.
server::server::PostStartHookFunc PostStartHook(BootstrapOptions o) {
  return [o](const server::server::PostStartHookContext& ctx) { return BootstrapRoles(o, ctx.StopCh); };
}

}  // namespace unicorv::pkg::registry::rbac::rest
