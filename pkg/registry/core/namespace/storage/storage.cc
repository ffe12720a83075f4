#include "pkg/registry/core/namespace/storage/storage.h"

#include <fmt/format.h>

#include "base/waiting_executor.h"
#include "machinery/api/errors/errors.h"
#include "pkg/registry/core/namespace/strategy.h"
#include "server/registry/generic/errors.h"
#include "server/registry/rest/meta.h"
#include "pkg/printers/storage/storage.h"

namespace unicorv::pkg::registry::core::namespace_::storage {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace runtime = ::unicorv::machinery::runtime;
namespace generic = ::unicorv::server::registry::generic;

namespace {

const apierrors::QualifiedResource kNamespaces{"", "namespaces"};

bool Deleting(const api::Namespace& ns) {
  return ns.ObjectMeta.DeletionTimestamp.has_value() && !ns.ObjectMeta.DeletionTimestamp->IsZero();
}

}  // namespace

rest::DeleteResult REST::Delete(const rest::Context& ctx, const std::string& name,
                                const metav1::DeleteOptions* in) const {
  return base::RunWaiting<rest::DeleteResult>([&](auto here, auto done) {
    REST::DeleteAsync(ctx, name, in ? std::optional<metav1::DeleteOptions>(*in) : std::nullopt, here, done);
  });
}

void REST::DeleteAsync(const rest::Context& ctx, const std::string& name, std::optional<metav1::DeleteOptions> in,
                       std::shared_ptr<base::Executor> then, rest::DeletedFunc done) const {
  store_->GetAsync(ctx, name, {}, then,
                   [this, ctx, name, in = std::move(in), then, done = std::move(done)](rest::ObjectResult got) {
                     Read(ctx, name, in, got, then, done);
                   });
}

void REST::Read(const rest::Context& ctx, const std::string& name, const std::optional<metav1::DeleteOptions>& in,
                const rest::ObjectResult& got, const std::shared_ptr<base::Executor>& then,
                const rest::DeletedFunc& done) const {
  if (got.second) return done({nullptr, false, got.second});
  const api::Namespace& ns = *got.first->As<api::Namespace>();

  metav1::DeleteOptions options;
  if (in) {
    options = *in;
  } else {
    options.GracePeriodSeconds = 0;
  }
  if (!options.Preconditions) options.Preconditions = metav1::Preconditions{};
  auto& uid = options.Preconditions->UID;
  if (uid && *uid != ns.ObjectMeta.UID) {
    return done({nullptr, false,
                 apierrors::ToError(apierrors::NewConflict(
                     kNamespaces, name,
                     base::FailedPrecondition(fmt::format(
                         "Precondition failed: UID in precondition: {}, UID in object meta: {}", *uid, ns.ObjectMeta.UID))))});
  }
  if (!uid) uid = ns.ObjectMeta.UID;

  if (!Deleting(ns)) {
    auto [key, kerr] = store_->KeyFunc(ctx, name);
    if (kerr) return done({nullptr, false, kerr});
    server::storage::Preconditions pre;
    pre.UID = *uid;
    const metav1::Time now = rest::Now(ctx);
    const bool orphan_off = options.OrphanDependents && !*options.OrphanDependents;
    auto transform = [now, orphan_off](runtime::ObjectPtr current) -> std::pair<runtime::ObjectPtr, rest::Error> {
      api::Namespace* cur = current->As<api::Namespace>();
      if (cur == nullptr) return {nullptr, base::Internal("expected *api.Namespace, got " + current->TypeName())};
      if (!Deleting(*cur)) cur->ObjectMeta.DeletionTimestamp = now;
      if (cur->Status.Phase != "Terminating") cur->Status.Phase = "Terminating";
      if (orphan_off) {
        std::vector<std::string> kept;
        for (const std::string& f : cur->ObjectMeta.Finalizers) {
          if (f != "orphan") kept.push_back(f);
        }
        cur->ObjectMeta.Finalizers = std::move(kept);
      }
      return {current, {}};
    };
    auto out = runtime::MakeObject(api::Namespace{});
    store_->Storage->GuaranteedUpdateAsync(
        ctx, key, out, false, pre, server::storage::SimpleUpdate(transform), nullptr, then,
        [name, out, done](rest::Error err) {
          if (err) {
            err = generic::InterpretGetError(err, kNamespaces, name);
            err = generic::InterpretUpdateError(err, kNamespaces, name);
            if (apierrors::AsStatusError(err) == nullptr) err = apierrors::ToError(apierrors::NewInternalError(err));
            return done({nullptr, false, err});
          }
          done({out, false, {}});
        });
    return;
  }

  if (!ns.Spec.Finalizers.empty()) {
    return done({nullptr, false,
                 apierrors::ToError(apierrors::NewConflict(
                     kNamespaces, ns.ObjectMeta.Name,
                     base::FailedPrecondition("The system is ensuring all content is removed from this namespace.  "
                                              "Upon completion, this namespace will automatically be purged by the "
                                              "system.")))});
  }
  store_->DeleteAsync(ctx, name, std::move(options), then, done);
}

base::Result<NamespaceStorage> NewREST(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter) {
  auto cfg = corestore::ConfigFor("namespaces", namespace_::Strategy());
  cfg.new_func = [] { return runtime::MakeObject(api::Namespace{}); };
  cfg.new_list_func = [] { return runtime::MakeObject(api::NamespaceList{}); };
  cfg.attrs = namespace_::GetAttrs();
  cfg.table = ::unicorv::pkg::printers::storage::Default();
  cfg.return_deleted = true;
  auto main = std::make_shared<Store>();
  if (base::Status st = corestore::Complete(*main, std::move(getter), cfg); !st.ok()) return st;
  NamespaceStorage s;
  s.Namespace = std::make_shared<REST>(main);
  s.Status = std::make_shared<corestore::StatusREST>(corestore::CopyWithUpdateStrategy(*main, namespace_::StatusStrategy()));
  s.Finalize = std::make_shared<FinalizeREST>(corestore::CopyWithUpdateStrategy(*main, namespace_::FinalizeStrategy()));
  return s;
}

}  // namespace unicorv::pkg::registry::core::namespace_::storage
