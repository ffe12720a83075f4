// Deletion in the store: graceful deletion, the finalizers that hold an
// object until others have cleaned up after it, and collection deletes.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/saturating.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/waiting_executor.h"
#include "machinery/api/meta/accessor.h"
#include "server/registry/generic/errors.h"
#include "server/registry/generic/registry/markers.h"
#include "server/registry/generic/registry/store.h"
#include "server/registry/rest/delete.h"
#include "server/registry/rest/meta.h"

namespace unicorv::server::registry::generic::registry {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace meta = ::unicorv::machinery::api::meta;

namespace {

// These two finalizers record on the object itself how its dependents are to be treated.
// DeletionFinalizers takes both off and puts back the one decided on.
constexpr char kOrphanFinalizer[] = "orphan";
constexpr char kForegroundFinalizer[] = "foregroundDeletion";

// Stamps an object whose finalizers hold it: deleted now, no grace left.
void MarkAsDeleting(const Context& ctx, metav1::ObjectMeta& m) {
  // A create keeps the generation it was given: the last there is stays.
  if (!m.DeletionTimestamp && m.Generation > 0) m.Generation = base::NextOrLast(m.Generation);
  // Must come after the generation step, which takes an unset timestamp as the sign of a first
  // marking: generation 3 becomes 4 then, and stays 4 when the object is marked again.
  m.DeletionTimestamp = rest::Now(ctx);
  m.DeletionGracePeriodSeconds = 0;
}

}  // namespace

// Tells DeleteStepped how to go on after the update. With delete_immediately and no err the object
// is removed from storage; otherwise out and err are already the answer. ignore_not_found lets a
// key missing at that removal count as success, provided last_existing is set.
struct Store::UpdateStepResult {
  Error err;
  bool ignore_not_found = false;
  bool delete_immediately = false;
  ObjectPtr out;
  ObjectPtr last_existing;
};

namespace {

// A garbage-collection decision: whether the object's finalizers must
// change for it, and what was decided.
struct Decision {
  // True when the finalizers disagree with value: the finalizer is there and should not be, or the
  // reverse.
  bool needs_change = false;
  bool value = false;
};

// Whether the object's dependents are orphaned: the strategy's default
// policy, then the object's finalizers, then the request's options.
Decision OrphanDecision(const rest::RESTDeleteStrategy& strategy, const std::vector<std::string>& finalizers,
                        const metav1::DeleteOptions& options) {
  // Later sources override earlier ones. A strategy that orphans by default, an object without
  // finalizers and a Background policy give true, then false; has_orphan is false too, so nothing
  // needs to change.
  bool orphan = false;
  if (const auto* gc = dynamic_cast<const rest::GarbageCollectionDeleteStrategy*>(&strategy)) {
    orphan = gc->DefaultGarbageCollectionPolicy() == rest::kOrphanDependents;
  }
  bool has_orphan = false;
  // If both finalizers are present, the later one wins: "orphan" followed by "foregroundDeletion"
  // leaves orphan false with has_orphan true, so the orphan finalizer has to come off.
  for (const std::string& f : finalizers) {
    if (f == kOrphanFinalizer) {
      orphan = true;
      has_orphan = true;
    } else if (f == kForegroundFinalizer) {
      orphan = false;
    }
  }
  if (options.OrphanDependents) orphan = *options.OrphanDependents;
  // Read last, so it beats OrphanDependents when a request sets both. A policy other than the
  // three named here leaves the decision as it stands.
  if (options.PropagationPolicy) {
    const std::string& p = *options.PropagationPolicy;
    if (p == metav1::kDeletePropagationOrphan) orphan = true;
    if (p == metav1::kDeletePropagationBackground || p == metav1::kDeletePropagationForeground) orphan = false;
  }
  return {orphan != has_orphan, orphan};
}

// Whether the object's dependents go first: its finalizers, then the
// request's options.
Decision ForegroundDecision(const std::vector<std::string>& finalizers, const metav1::DeleteOptions& options) {
  bool foreground = false;
  bool has_foreground = false;
  for (const std::string& f : finalizers) {
    if (f == kForegroundFinalizer) {
      foreground = true;
      has_foreground = true;
    } else if (f == kOrphanFinalizer) {
      foreground = false;
    }
  }
  // Even an OrphanDependents of false rules out foreground deletion; only a PropagationPolicy,
  // read next, can bring it back.
  if (options.OrphanDependents) foreground = false;
  if (options.PropagationPolicy) {
    const std::string& p = *options.PropagationPolicy;
    if (p == metav1::kDeletePropagationForeground) foreground = true;
    if (p == metav1::kDeletePropagationBackground || p == metav1::kDeletePropagationOrphan) foreground = false;
  }
  return {foreground != has_foreground, foreground};
}

}  // namespace

// Returns whether the finalizers must change for this delete, and the list to use if so. Look at
// the flag first: with garbage collection off the list comes back empty, whatever finalizers the
// object has.
std::pair<bool, std::vector<std::string>> Store::DeletionFinalizers(runtime::Object& obj,
                                                                    const metav1::DeleteOptions& options) const {
  if (!EnableGarbageCollection) return {false, {}};
  auto m = meta::Accessor(obj);
  if (!m.ok()) return {false, {}};
  const std::vector<std::string>& current = (*m)->Finalizers;
  const Decision orphan = OrphanDecision(*DeleteStrategy, current, options);
  const Decision foreground = ForegroundDecision(current, options);
  if (!orphan.needs_change && !foreground.needs_change) return {false, current};

  // Finalizers of others are kept in their order. For example, [x, orphan] with a Foreground
  // policy turns orphan off and foreground on, which gives [x, foregroundDeletion].
  std::vector<std::string> out;
  for (const std::string& f : current) {
    if (f != kOrphanFinalizer && f != kForegroundFinalizer) out.push_back(f);
  }
  // At most one of the two is true: both decisions read the same finalizers and options in the
  // same order, and whatever turns one on leaves the other off.
  if (orphan.value) out.push_back(kOrphanFinalizer);
  if (foreground.value) out.push_back(kForegroundFinalizer);
  return {true, out};
}

// Builds the answer to a delete: the decorated object if ReturnDeletedObject is set, else a
// Success status that names it. Callers pass run_hooks as false when nothing was removed, so that
// AfterDelete runs only for an object that has left storage. An error from the hook becomes the
// answer, but does not bring the object back.
ObjectResult Store::FinalizeDelete(const ObjectPtr& obj, bool run_hooks) const {
  if (run_hooks && AfterDelete) {
    if (Error err = AfterDelete(*obj)) return {nullptr, err};
  }
  if (ReturnDeletedObject) return Decorate(obj);
  auto m = meta::Accessor(*obj);
  if (!m.ok()) return {nullptr, m.status()};
  metav1::Status s;
  s.Status_ = metav1::kStatusSuccess;
  s.Details = metav1::StatusDetails{};
  s.Details->Name = (*m)->Name;
  s.Details->Group = QualifiedResource.group;
  s.Details->Kind = QualifiedResource.resource;
  s.Details->UID = (*m)->UID;
  return {runtime::MakeObject(std::move(s)), {}};
}

// One delete on its way: the read, the graceful or finalizer update, the
// delete itself.
struct Store::PendingDelete {
  Context ctx;
  std::string name, key;
  metav1::DeleteOptions options;
  // Set only if the request names a UID. The update and the delete both get it, so an object
  // created anew under the same name is not taken for the one meant.
  std::optional<storage::Preconditions> preconditions;
  std::shared_ptr<base::Executor> then;
  rest::DeletedFunc done;
  // Also the answer when a graceful deletion turns out to be under way already.
  ObjectPtr obj;  // as first read
  // The graceful update's findings.
  int64_t last_graceful = 0;
  bool pending_finalizers = false;
  ObjectPtr last_existing;

  void Finish(rest::DeleteResult r) {
    // The callback is moved out before the call, so what it captured goes away with this call even
    // if others still hold the struct. Finish may therefore be called only once.
    auto d = std::move(done);
    d(std::move(r));
  }
};

// Records the deletion on the stored object and tells next whether the object may now be removed.
// The update function also speaks through its errors: DeleteNow means that nothing holds the
// object, AbortDelete that a graceful deletion is already pending. Neither one writes anything.
void Store::UpdateForGracefulDeletionAndFinalizers(const std::shared_ptr<PendingDelete>& d,
                                                   std::function<void(UpdateStepResult)> next) const {
  ObjectPtr out = NewFunc();
  // Storage may call this again with a newer object when its write conflicts, so the checks made
  // in DeleteRead are repeated on existing, and the findings in d are those of the latest run.
  auto fn = [this, d](ObjectPtr existing) -> std::pair<ObjectPtr, Error> {
    rest::BeforeDeleteResult bd = rest::BeforeDelete(*DeleteStrategy, d->ctx, *existing, &d->options);
    if (bd.err) return {nullptr, bd.err};
    if (bd.graceful_pending) return {nullptr, AbortDelete()};
    auto m = meta::Accessor(*existing);
    if (!m.ok()) return {nullptr, m.status()};
    if (auto [changed, finalizers] = DeletionFinalizers(*existing, d->options); changed) {
      (*m)->Finalizers = std::move(finalizers);
    }
    // Taken after the list was replaced, so that a finalizer added by this very delete holds the
    // object too.
    d->pending_finalizers = !(*m)->Finalizers.empty();
    if (!bd.graceful) {
      // With no grace and no finalizers a write would be wasted; the error cancels the update, and
      // the callback below turns it into delete_immediately.
      if (!d->pending_finalizers) return {nullptr, DeleteNow()};
      UNICORV_V(6)(
          "update the DeletionTimestamp to \"now\" and GracePeriodSeconds to 0 for object {}, because it has pending "
          "finalizers",
          d->name);
      MarkAsDeleting(d->ctx, **m);
      return {existing, {}};
    }
    // Read after BeforeDelete was handed the address of these options; an unset period counts as
    // 0.
    d->last_graceful = d->options.GracePeriodSeconds.value_or(0);
    d->last_existing = existing;
    return {existing, {}};
  };
  Storage->GuaranteedUpdateAsync(
      d->ctx, d->key, out, false, d->preconditions, storage::SimpleUpdate(fn), nullptr, d->then,
      [this, d, out, next = std::move(next)](Error err) {
        if (!err) {
          // Finalizers or remaining grace keep the object in storage, and the updated object is
          // the answer. A grace of 30 stops here; a grace of 0 without finalizers goes on to the
          // removal, where ignore_not_found is set because the deletion has already been recorded.
          if (d->pending_finalizers || d->last_graceful > 0) return next({{}, false, false, out, d->last_existing});
          return next({{}, true, true, out, d->last_existing});
        }
        // Nothing was written in this case, so ignore_not_found stays false: if the key is missing
        // at the removal, the caller is told so.
        if (IsDeleteNow(err)) return next({{}, false, true, out, d->last_existing});
        if (IsAbortDelete(err)) {
          auto [obj, ferr] = FinalizeDelete(d->obj, false);
          return next({ferr, false, false, obj, d->last_existing});
        }
        next({InterpretUpdateError(err, QualifiedResource, d->name), false, false, out, d->last_existing});
      });
}

rest::DeleteResult Store::Delete(const Context& ctx, const std::string& name,
                                 const metav1::DeleteOptions* options) const {
  // The delete's steps run here, on the caller's thread. (Named: a
  // registry's own DeleteAsync may come back to this Delete.)
  return base::RunWaiting<rest::DeleteResult>([&](auto here, auto done) {
    Store::DeleteAsync(ctx, name, options ? std::optional<metav1::DeleteOptions>(*options) : std::nullopt, here,
                       std::move(done));
  });
}

// Reads the object, then continues in DeleteRead and DeleteStepped, with the state in a shared
// PendingDelete that the callbacks keep alive. The callbacks also hold this, so the store must
// outlive a delete in progress. The flag in the result is true only once the object is gone from
// storage.
void Store::DeleteAsync(const Context& ctx, const std::string& name, std::optional<metav1::DeleteOptions> options_in,
                        std::shared_ptr<base::Executor> then, rest::DeletedFunc done) const {
  auto [key, key_err] = KeyFunc(ctx, name);
  // A name that gives no key is answered right here, before storage or the executor is used.
  if (key_err) return done({nullptr, false, key_err});
  auto d = std::make_shared<PendingDelete>();
  d->ctx = ctx;
  d->name = name;
  d->key = key;
  d->then = then;
  d->done = std::move(done);
  if (options_in) {
    d->options = std::move(*options_in);
  } else {
    // No options at all means deletion without grace. Options that merely lack a grace period are
    // left as they are for BeforeDelete to see.
    d->options.GracePeriodSeconds = 0;
  }
  if (d->options.Preconditions && d->options.Preconditions->UID) {
    d->preconditions = storage::Preconditions{*d->options.Preconditions->UID};
  }
  d->obj = NewFunc();
  Storage->GetAsync(ctx, key, "", d->obj, false, std::move(then), [this, d](Error err) { DeleteRead(d, std::move(err)); });
}

// Decides, from the object as first read, whether an update has to come before the removal. That
// object may be out of date by then, which is why the update step checks again.
void Store::DeleteRead(const std::shared_ptr<PendingDelete>& d, Error err) const {
  if (err) return d->Finish({nullptr, false, InterpretDeleteError(err, QualifiedResource, d->name)});
  rest::BeforeDeleteResult bd = rest::BeforeDelete(*DeleteStrategy, d->ctx, *d->obj, &d->options);
  if (bd.err) return d->Finish({nullptr, false, bd.err});
  // Someone has already started a graceful deletion: the answer is built without a write, without
  // hooks and with the flag false.
  if (bd.graceful_pending) {
    auto [out, ferr] = FinalizeDelete(d->obj, false);
    return d->Finish({out, false, ferr});
  }
  auto m = meta::Accessor(*d->obj);
  if (!m.ok()) return d->Finish({nullptr, false, apierrors::ToError(apierrors::NewInternalError(m.status()))});
  const bool pending_finalizers = !(*m)->Finalizers.empty();
  const bool finalizer_change = DeletionFinalizers(*d->obj, d->options).first;
  auto next = [this, d](UpdateStepResult step) { DeleteStepped(d, std::move(step)); };
  // Grace, finalizers present or finalizers to change each call for an update first. Without them
  // the object goes straight to removal, with ignore_not_found false as nothing has been recorded
  // on it.
  if (bd.graceful || pending_finalizers || finalizer_change) return UpdateForGracefulDeletionAndFinalizers(d, next);
  UpdateStepResult step;
  step.delete_immediately = true;
  next(std::move(step));
}

// The last step: passes on the update's outcome, or removes the object from storage and answers
// with what FinalizeDelete makes of it.
void Store::DeleteStepped(const std::shared_ptr<PendingDelete>& d, UpdateStepResult step) const {
  if (!step.delete_immediately || step.err) return d->Finish({step.out, false, step.err});
  UNICORV_V(6)("going to delete {} from registry: ", d->name);
  ObjectPtr out = NewFunc();
  Storage->DeleteAsync(d->ctx, d->key, out, d->preconditions, d->then,
                       [this, d, out, step = std::move(step)](Error err) {
                         if (err) {
                           // Both conditions hold only after an update that recorded a deletion
                           // with no grace left. The hooks then run on the object that update saw,
                           // since storage had none to return.
                           if (storage::IsKeyNotFound(err) && step.ignore_not_found && step.last_existing) {
                             // Someone else removed it after our update: the deletion still happened.
                             auto [res, ferr] = FinalizeDelete(step.last_existing, true);
                             return d->Finish({res, true, ferr});
                           }
                           return d->Finish({nullptr, false, InterpretDeleteError(err, QualifiedResource, d->name)});
                         }
                         auto [res, ferr] = FinalizeDelete(out, true);
                         d->Finish({res, true, ferr});
                       });
}

// Removes an object as the consequence of an update. The answer is the obj passed in, not the
// stored copy, with the flag false; FinalizeDelete is called just for its hook and its error.
void Store::DeleteWithoutFinalizers(const Context& ctx, const std::string& name, const std::string& key,
                                    const ObjectPtr& obj, std::optional<storage::Preconditions> preconditions,
                                    std::shared_ptr<base::Executor> then, rest::DeletedFunc done) const {
  UNICORV_V(6)("going to delete {} from registry, triggered by update", name);
  ObjectPtr out = NewFunc();
  Storage->DeleteAsync(ctx, key, out, std::move(preconditions), std::move(then),
                       [this, name, obj, out, done = std::move(done)](Error err) {
                         if (err) {
                           if (!storage::IsKeyNotFound(err)) {
                             return done({nullptr, false, InterpretDeleteError(err, QualifiedResource, name)});
                           }
                           // A key already gone counts as deleted. The hook gets obj here, because
                           // the removal returned no object in out.
                           auto [ignored, ferr] = FinalizeDelete(obj, true);
                           return done({obj, false, ferr});
                         }
                         auto [ignored, ferr] = FinalizeDelete(out, true);
                         done({obj, false, ferr});
                       });
}

// One collection delete on its way: the list, then up to the store's
// number of workers deleting its items at once, each taking the next item
// once its delete answered.
struct Store::PendingCollection {
  Context ctx;
  std::optional<metav1::DeleteOptions> options;
  std::shared_ptr<base::Executor> then;
  rest::DeletedCollectionFunc done;
  ObjectPtr list;
  std::vector<ObjectPtr> items;
  base::Mutex mu;
  // The next item to claim. Under mu, so that no two workers delete the same one.
  size_t next GUARDED_BY(mu) = 0;
  int workers GUARDED_BY(mu) = 0;
  Error first GUARDED_BY(mu);  // of any worker

  // Only the first error is kept for the answer; later ones are dropped here.
  void Record(Error err) {
    base::MutexLock l(mu);
    if (!first) first = std::move(err);
  }
  // A worker stopped; the last one answers.
  void WorkerDone() {
    Error err;
    {
      base::MutexLock l(mu);
      // With 4 workers the count falls to 3, 2 and 1, which return, and the fourth brings it to 0
      // and answers. The error is copied out under the lock so that done can be called with mu
      // free.
      if (--workers > 0) return;
      err = first;
    }
    if (!err) err = ctx.Err();  // kept only when nothing failed first
    auto d = std::move(done);
    if (err) return d({nullptr, err});
    d({list, {}});
  }
};

ObjectResult Store::DeleteCollection(const Context& ctx, const metav1::DeleteOptions* options,
                                     const metainternalversion::ListOptions* list_options) const {
  // The steps run here, on the caller's thread (named, as Delete is).
  return base::RunWaiting<ObjectResult>([&](auto here, auto done) {
    Store::DeleteCollectionAsync(
        ctx, options ? std::optional<metav1::DeleteOptions>(*options) : std::nullopt,
        list_options ? std::optional<metainternalversion::ListOptions>(*list_options) : std::nullopt, here, done);
  });
}

// Lists the matching objects, then deletes what the list holds; an object created later is not
// touched. On success the answer is that list as it was read. After an error, the items already
// deleted stay deleted.
void Store::DeleteCollectionAsync(const Context& ctx, std::optional<metav1::DeleteOptions> options,
                                  std::optional<metainternalversion::ListOptions> list_options,
                                  std::shared_ptr<base::Executor> then, rest::DeletedCollectionFunc done) const {
  auto c = std::make_shared<PendingCollection>();
  c->ctx = ctx;
  c->options = std::move(options);
  c->then = then;
  c->done = std::move(done);
  metainternalversion::ListOptions lo = list_options ? std::move(*list_options) : metainternalversion::ListOptions{};
  // Set whatever the caller asked for, so this option cannot narrow the deletion.
  lo.IncludeUninitialized = true;
  ListAsync(ctx, lo, std::move(then), [this, c](ObjectResult listed) {
    if (listed.second) return c->done({nullptr, listed.second});
    auto items = meta::ExtractList(*listed.first);
    if (!items.ok()) return c->done({nullptr, items.status()});
    if (items->empty()) return c->done({listed.first, {}});
    c->list = std::move(listed.first);
    c->items = std::move(*items);
    // At least one worker and no more than there are items: a setting of 4 with 2 items gives 2, a
    // setting of 0 gives 1. The list is not empty here, so there is a worker to give the answer.
    const int workers = static_cast<int>(std::min<size_t>(std::max(1, DeleteCollectionWorkers), c->items.size()));
    {
      base::MutexLock l(c->mu);
      // The full count must stand before the first worker starts. A worker may finish within the
      // loop below, and a count raised one by one could reach 0 early and answer more than once.
      c->workers = workers;
    }
    for (int w = 0; w < workers; w++) DeleteCollectionNext(c);
  });
}

// One turn of a worker: claims an item, deletes it and posts the next turn. Each path must lead to
// either one more turn or one WorkerDone; with neither the collection would never answer, with
// both it would answer too early.
void Store::DeleteCollectionNext(const std::shared_ptr<PendingCollection>& c) const {
  std::optional<size_t> i;
  {
    base::MutexLock l(c->mu);
    if (c->next < c->items.size()) i = c->next++;
  }
  if (!i) return c->WorkerDone();
  // A request that ended stops its workers.
  if (Error cerr = c->ctx.Err()) {
    c->Record(cerr);
    return c->WorkerDone();
  }
  const ObjectPtr& item = c->items[*i];
  auto m = item ? meta::Accessor(*item) : base::Result<metav1::ObjectMeta*>(base::Internal("no item"));
  if (!m.ok()) {
    c->Record(m.status());
    return c->WorkerDone();
  }
  DeleteAsync(c->ctx, (*m)->Name, c->options, c->then, [this, c, name = (*m)->Name](rest::DeleteResult r) {
    // An item that someone else deleted since the list was read is no failure. Another error ends
    // this worker alone; the others go on taking items until none are left.
    if (r.err && !apierrors::IsNotFound(r.err)) {
      UNICORV_V(4)("Delete {} in DeleteCollection failed: {}", name, r.err.Text());
      c->Record(r.err);
      return c->WorkerDone();
    }
    // Posted: a delete answered on this thread does not nest the next one
    // in it.
    c->then->Post([this, c] { DeleteCollectionNext(c); });
  });
}

}  // namespace unicorv::server::registry::generic::registry
