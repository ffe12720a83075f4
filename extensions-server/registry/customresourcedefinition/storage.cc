/*
 * Stores definitions and gives them a delete in two stages. A delete first reads the definition,
 * checks the UID, and then either marks it through a guaranteed update or, if it is already
 * marked, passes the request to the generic store's delete. Both stages are tied to the UID that
 * was read, so they cannot hit a new definition that took the same name in between. The factory at
 * the end wires the main store and derives the status store from it.
 */
#include "extensions-server/registry/customresourcedefinition/storage.h"

#include <fmt/format.h>

#include "extensions-server/apis/apiextensions/helpers.h"
#include "extensions-server/apis/apiextensions/types.h"
#include "extensions-server/registry/customresourcedefinition/strategy.h"
#include "base/waiting_executor.h"
#include "machinery/api/errors/errors.h"
#include "server/registry/corestore/store.h"
#include "server/registry/corestore/attrs.h"
#include "server/registry/generic/errors.h"
#include "server/registry/rest/meta.h"

namespace unicorv::extensions_server::registry::customresourcedefinition {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace runtime = ::unicorv::machinery::runtime;
namespace generic = ::unicorv::server::registry::generic;
namespace corestore = ::unicorv::server::registry::corestore;
namespace api = ::unicorv::extensions_server::apis::apiextensions;

namespace {

const apierrors::QualifiedResource kResource{api::kGroupName, "customresourcedefinitions"};

// A deletion time that is present but zero counts as not deleting.
bool Deleting(const api::CustomResourceDefinition& crd) {
  return crd.ObjectMeta.DeletionTimestamp.has_value() && !crd.ObjectMeta.DeletionTimestamp->IsZero();
}

}  // namespace

// Blocks on the asynchronous form, so both share one set of rules. The options are copied out of
// the pointer, and null becomes an empty optional, which Read tells apart from options that were
// given.
rest::DeleteResult REST::Delete(const rest::Context& ctx, const std::string& name,
                                const metav1::DeleteOptions* in) const {
  return base::RunWaiting<rest::DeleteResult>([&](auto here, auto done) {
    REST::DeleteAsync(ctx, name, in ? std::optional<metav1::DeleteOptions>(*in) : std::nullopt, here, done);
  });
}

void REST::DeleteAsync(const rest::Context& ctx, const std::string& name, std::optional<metav1::DeleteOptions> in,
                       std::shared_ptr<base::Executor> then, rest::DeletedFunc done) const {
  // The callback captures `this` as a plain pointer, so the store must outlive the pending read;
  // the name and options are held by value.
  Store::GetAsync(ctx, name, {}, then, [this, ctx, name, in = std::move(in), then, done](rest::ObjectResult got) {
    Read(ctx, name, in, got, then, done);
  });
}

void REST::Read(const rest::Context& ctx, const std::string& name, const std::optional<metav1::DeleteOptions>& in,
                const rest::ObjectResult& got, const std::shared_ptr<base::Executor>& then,
                const rest::DeletedFunc& done) const {
  // A failed read ends the delete with that error unchanged; got.first is used only after this
  // check.
  if (got.second) return done({nullptr, false, got.second});
  const api::CustomResourceDefinition& crd = *got.first->As<api::CustomResourceDefinition>();

  metav1::DeleteOptions options;
  if (in) {
    options = *in;
  } else {
    // A request without options asks for a grace period of zero; options that were given keep
    // their own setting.
    options.GracePeriodSeconds = 0;
  }
  if (!options.Preconditions) options.Preconditions = metav1::Preconditions{};
  auto& uid = options.Preconditions->UID;
  // With a precondition of "a" and a stored UID of "b" the answer is a conflict, and nothing is
  // written.
  if (uid && *uid != crd.ObjectMeta.UID) {
    return done({nullptr, false,
                 apierrors::ToError(apierrors::NewConflict(
                     kResource, name,
                     base::FailedPrecondition(fmt::format(
                         "Precondition failed: UID in precondition: {}, UID in object meta: {}", *uid, crd.ObjectMeta.UID))))});
  }
  // Without a UID from the client, the one just read becomes the precondition for whichever write
  // follows.
  if (!uid) uid = crd.ObjectMeta.UID;

  // An already marked definition takes the ordinary delete. The call must name Store explicitly:
  // an unqualified one would come back to this override and read again without end.
  if (Deleting(crd)) return Store::DeleteAsync(ctx, name, std::move(options), then, done);

  auto [key, kerr] = KeyFunc(ctx, name);
  if (kerr) return done({nullptr, false, kerr});
  ::unicorv::server::storage::Preconditions pre;
  pre.UID = *uid;
  // The time is taken once, outside the transform, so running the transform again would stamp the
  // same moment.
  const metav1::Time now = rest::Now(ctx);
  auto transform = [now](runtime::ObjectPtr current) -> std::pair<runtime::ObjectPtr, rest::Error> {
    auto* cur = current->As<api::CustomResourceDefinition>();
    if (cur == nullptr) {
      return {nullptr, base::Internal("expected *apiextensions.CustomResourceDefinition, got " + current->TypeName())};
    }
    // The object passed in may be newer than the one read above, so the mark is checked again
    // here: an existing deletion time is kept and the finalizer is not added twice.
    if (!Deleting(*cur)) cur->ObjectMeta.DeletionTimestamp = now;
    if (!api::CRDHasFinalizer(*cur, api::kCustomResourceCleanupFinalizer)) {
      cur->ObjectMeta.Finalizers.push_back(api::kCustomResourceCleanupFinalizer);
    }
    api::SetCRDCondition(cur, {api::kTerminating, api::kConditionTrue, {}, "InstanceDeletionPending",
                               "CustomResourceDefinition marked for deletion; CustomResource deletion will begin soon"});
    return {current, {}};
  };
  // The callback below holds `out` too, which keeps it alive until the update has finished and
  // lets it be returned as the marked definition.
  auto out = runtime::MakeObject(api::CustomResourceDefinition{});
  Storage->GuaranteedUpdateAsync(ctx, key, out, false, pre, ::unicorv::server::storage::SimpleUpdate(transform),
                                 nullptr, then, [name, out, done](rest::Error err) {
                                   if (err) {
                                     // The interpreters turn storage errors into API errors for
                                     // this resource and name. Whatever is still not a status
                                     // error afterwards is wrapped as an internal error, so the
                                     // caller always gets a status error from this step.
                                     err = generic::InterpretGetError(err, kResource, name);
                                     err = generic::InterpretUpdateError(err, kResource, name);
                                     if (apierrors::AsStatusError(err) == nullptr) {
                                       err = apierrors::ToError(apierrors::NewInternalError(err));
                                     }
                                     return done({nullptr, false, err});
                                   }
                                   // The false tells the caller that the definition was marked and
                                   // not yet removed.
                                   done({out, false, {}});
                                 });
}

base::Result<Storage> NewStorage(const runtime::Scheme* scheme,
                                 std::shared_ptr<const generic::RESTOptionsGetter> getter) {
  // One strategy object serves create, update and delete; the status store gets its own below.
  auto strategy = std::make_shared<const Strategy>(scheme);
  auto main = std::make_shared<REST>();
  main->Copier = scheme;
  main->NewFunc = [] { return runtime::MakeObject(api::CustomResourceDefinition{}); };
  main->NewListFunc = [] { return runtime::MakeObject(api::CustomResourceDefinitionList{}); };
  main->QualifiedResource = {api::kGroupName, "customresourcedefinitions"};
  auto attrs = GetAttrs();
  main->PredicateFunc = MatchCustomResourceDefinition;
  main->CreateStrategy = strategy;
  main->UpdateStrategy = strategy;
  main->DeleteStrategy = strategy;
  // Completion must come before the copy below, so that the status store starts from a completed
  // store. A failure here returns before either store is handed out.
  UNICORV_RETURN_IF_ERROR(main->CompleteWithOptions({std::move(getter), nullptr, attrs}));
  Storage s;
  s.Status = std::make_shared<StatusREST>(
      corestore::CopyWithUpdateStrategy(*main, std::make_shared<const StatusStrategy>(scheme)));
  // Moved last, because the status store is copied from *main just above.
  s.CustomResourceDefinition = std::move(main);
  return s;
}

}  // namespace unicorv::extensions_server::registry::customresourcedefinition
