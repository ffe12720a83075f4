// Deletion in the store: graceful deletion, the finalizers that hold an
// object until others have cleaned up after it, and collection deletes.
#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/util/runtime/runtime.h"
#include "machinery/watch/queue.h"
#include "server/registry/generic/errors.h"
#include "server/registry/generic/registry/markers.h"
#include "server/registry/generic/registry/store.h"
#include "server/registry/rest/delete.h"
#include "server/registry/rest/meta.h"

namespace unicorv::server::registry::generic::registry {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace meta = ::unicorv::machinery::api::meta;

namespace {

constexpr char kOrphanFinalizer[] = "orphan";
constexpr char kForegroundFinalizer[] = "foregroundDeletion";

// Stamps an object whose finalizers hold it: deleted now, no grace left.
void MarkAsDeleting(const Context& ctx, metav1::ObjectMeta& m) {
  if (!m.DeletionTimestamp && m.Generation > 0) m.Generation++;
  m.DeletionTimestamp = rest::Now(ctx);
  m.DeletionGracePeriodSeconds = 0;
}

}  // namespace

struct Store::UpdateStepResult {
  Error err;
  bool ignore_not_found = false;
  bool delete_immediately = false;
  ObjectPtr out;
  ObjectPtr last_existing;
};

std::pair<bool, std::vector<std::string>> Store::DeletionFinalizers(runtime::Object& obj,
                                                                    const metav1::DeleteOptions& options) const {
  if (!EnableGarbageCollection) return {false, {}};
  auto m = meta::Accessor(obj);
  if (!m.ok()) return {false, {}};
  const std::vector<std::string>& current = (*m)->Finalizers;

  bool orphan = false;
  if (const auto* gc = dynamic_cast<const rest::GarbageCollectionDeleteStrategy*>(DeleteStrategy.get())) {
    orphan = gc->DefaultGarbageCollectionPolicy() == rest::kOrphanDependents;
  }
  bool has_orphan = false;
  bool foreground = false;
  bool has_foreground = false;
  for (const std::string& f : current) {
    if (f == kOrphanFinalizer) {
      orphan = true;
      has_orphan = true;
      foreground = false;
    } else if (f == kForegroundFinalizer) {
      orphan = false;
      foreground = true;
      has_foreground = true;
    }
  }
  if (options.OrphanDependents) {
    orphan = *options.OrphanDependents;
    foreground = false;
  }
  if (options.PropagationPolicy) {
    const std::string& p = *options.PropagationPolicy;
    orphan = p == metav1::kDeletePropagationOrphan;
    foreground = p == metav1::kDeletePropagationForeground;
  }
  if (orphan == has_orphan && foreground == has_foreground) return {false, current};

  std::vector<std::string> out;
  for (const std::string& f : current) {
    if (f != kOrphanFinalizer && f != kForegroundFinalizer) out.push_back(f);
  }
  if (orphan) out.push_back(kOrphanFinalizer);
  if (foreground) out.push_back(kForegroundFinalizer);
  return {true, out};
}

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

Store::UpdateStepResult Store::UpdateForGracefulDeletionAndFinalizers(const Context& ctx, const std::string& name,
                                                                      const std::string& key,
                                                                      metav1::DeleteOptions* options,
                                                                      const storage::Preconditions* preconditions,
                                                                      const ObjectPtr& in) const {
  int64_t last_graceful = 0;
  bool pending_finalizers = false;
  ObjectPtr last_existing;
  ObjectPtr out = NewFunc();
  auto fn = [&](ObjectPtr existing) -> std::pair<ObjectPtr, Error> {
    rest::BeforeDeleteResult bd = rest::BeforeDelete(*DeleteStrategy, ctx, *existing, options);
    if (bd.err) return {nullptr, bd.err};
    if (bd.graceful_pending) return {nullptr, AbortDelete()};
    auto m = meta::Accessor(*existing);
    if (!m.ok()) return {nullptr, m.status()};
    if (auto [changed, finalizers] = DeletionFinalizers(*existing, *options); changed) {
      (*m)->Finalizers = std::move(finalizers);
    }
    pending_finalizers = !(*m)->Finalizers.empty();
    if (!bd.graceful) {
      if (!pending_finalizers) return {nullptr, DeleteNow()};
      UNICORV_V(6)(
          "update the DeletionTimestamp to \"now\" and GracePeriodSeconds to 0 for object {}, because it has pending "
          "finalizers",
          name);
      MarkAsDeleting(ctx, **m);
      return {existing, {}};
    }
    last_graceful = options->GracePeriodSeconds.value_or(0);
    last_existing = existing;
    return {existing, {}};
  };
  Error err = Storage->GuaranteedUpdate(ctx, key, out, false, preconditions, storage::SimpleUpdate(fn), nullptr);
  if (!err) {
    if (pending_finalizers || last_graceful > 0) return {{}, false, false, out, last_existing};
    return {{}, true, true, out, last_existing};
  }
  if (IsDeleteNow(err)) return {{}, false, true, out, last_existing};
  if (IsAbortDelete(err)) {
    auto [obj, ferr] = FinalizeDelete(in, false);
    return {ferr, false, false, obj, last_existing};
  }
  return {InterpretUpdateError(err, QualifiedResource, name), false, false, out, last_existing};
}

rest::DeleteResult Store::Delete(const Context& ctx, const std::string& name,
                                 const metav1::DeleteOptions* options_in) const {
  auto [key, key_err] = KeyFunc(ctx, name);
  if (key_err) return {nullptr, false, key_err};
  ObjectPtr obj = NewFunc();
  if (Error err = Storage->Get(ctx, key, "", obj, false)) {
    return {nullptr, false, InterpretDeleteError(err, QualifiedResource, name)};
  }
  metav1::DeleteOptions options;
  if (options_in) {
    options = *options_in;
  } else {
    options.GracePeriodSeconds = 0;
  }
  storage::Preconditions preconditions;
  const storage::Preconditions* pre = nullptr;
  if (options.Preconditions && options.Preconditions->UID) {
    preconditions.UID = *options.Preconditions->UID;
    pre = &preconditions;
  }
  rest::BeforeDeleteResult bd = rest::BeforeDelete(*DeleteStrategy, ctx, *obj, &options);
  if (bd.err) return {nullptr, false, bd.err};
  if (bd.graceful_pending) {
    auto [out, err] = FinalizeDelete(obj, false);
    return {out, false, err};
  }
  auto m = meta::Accessor(*obj);
  if (!m.ok()) return {nullptr, false, apierrors::ToError(apierrors::NewInternalError(m.status()))};
  const bool pending_finalizers = !(*m)->Finalizers.empty();
  const bool finalizer_change = DeletionFinalizers(*obj, options).first;

  UpdateStepResult step;
  if (bd.graceful || pending_finalizers || finalizer_change) {
    step = UpdateForGracefulDeletionAndFinalizers(ctx, name, key, &options, pre, obj);
  } else {
    step.delete_immediately = true;
  }
  if (!step.delete_immediately || step.err) return {step.out, false, step.err};

  UNICORV_V(6)("going to delete {} from registry: ", name);
  ObjectPtr out = NewFunc();
  if (Error err = Storage->Delete(ctx, key, out, pre)) {
    if (storage::IsKeyNotFound(err) && step.ignore_not_found && step.last_existing) {
      // Someone else removed it after our update: the deletion still happened.
      auto [res, ferr] = FinalizeDelete(step.last_existing, true);
      return {res, true, ferr};
    }
    return {nullptr, false, InterpretDeleteError(err, QualifiedResource, name)};
  }
  auto [res, ferr] = FinalizeDelete(out, true);
  return {res, true, ferr};
}

rest::DeleteResult Store::DeleteWithoutFinalizers(const Context& ctx, const std::string& name,
                                                  const std::string& key, const ObjectPtr& obj,
                                                  const storage::Preconditions* preconditions) const {
  UNICORV_V(6)("going to delete {} from registry, triggered by update", name);
  ObjectPtr out = NewFunc();
  if (Error err = Storage->Delete(ctx, key, out, preconditions)) {
    if (!storage::IsKeyNotFound(err)) return {nullptr, false, InterpretDeleteError(err, QualifiedResource, name)};
    auto [ignored, ferr] = FinalizeDelete(obj, true);
    return {obj, false, ferr};
  }
  auto [ignored, ferr] = FinalizeDelete(out, true);
  return {obj, false, ferr};
}

ObjectResult Store::DeleteCollection(const Context& ctx, const metav1::DeleteOptions* options,
                                     const metainternalversion::ListOptions* list_options) const {
  metainternalversion::ListOptions lo = list_options ? *list_options : metainternalversion::ListOptions{};
  lo.IncludeUninitialized = true;
  auto [list, list_err] = List(ctx, &lo);
  if (list_err) return {nullptr, list_err};
  auto items = meta::ExtractList(*list);
  if (!items.ok()) return {nullptr, items.status()};
  if (items->empty()) return {list, {}};

  const int workers = std::max(1, DeleteCollectionWorkers);
  machinery::watch::Queue<size_t> indices(2 * static_cast<size_t>(workers));
  // The first error of the distributor or any worker.
  struct {
    base::Mutex mu;
    Error first GUARDED_BY(mu);
  } errors;
  auto record = [&](Error err) {
    base::MutexLock l(errors.mu);
    if (!errors.first) errors.first = std::move(err);
  };
  // A request that ends stops handing out work; workers see it too.
  std::stop_callback on_done(ctx.Done(), [&] { indices.Abandon(); });

  std::jthread distributor([&] {
    machinery::util::runtime::HandleCrash(
        [&] {
          for (size_t i = 0; i < items->size(); i++) {
            if (!indices.Put(i)) break;  // abandoned: no worker is left, or the request ended
          }
          indices.Close();
        },
        {[&](const machinery::util::runtime::Panic& p) {
          record(base::Internal(fmt::format("DeleteCollection distributor panicked: {}", p.Text())));
        }});
  });

  std::vector<std::jthread> pool;
  struct {
    base::Mutex mu;
    int workers GUARDED_BY(mu);
  } live{.workers = workers};
  for (int w = 0; w < workers; w++) {
    pool.emplace_back([&, w] {
      machinery::util::runtime::HandleCrash(
          [&] {
            while (std::optional<size_t> i = indices.Take()) {
              if (Error cerr = ctx.Err()) {
                record(cerr);
                break;
              }
              const ObjectPtr& item = (*items)[*i];
              auto m = item ? meta::Accessor(*item) : base::Result<metav1::ObjectMeta*>(base::Internal("no item"));
              if (!m.ok()) {
                record(m.status());
                break;
              }
              rest::DeleteResult r = Delete(ctx, (*m)->Name, options);
              if (r.err && !apierrors::IsNotFound(r.err)) {
                UNICORV_V(4)("Delete {} in DeleteCollection failed: {}", (*m)->Name, r.err.Text());
                record(r.err);
                break;
              }
            }
          },
          {[&](const machinery::util::runtime::Panic& p) {
            record(base::Internal(fmt::format("DeleteCollection worker {} panicked: {}", w, p.Text())));
          }});
      base::MutexLock l(live.mu);
      // The last worker to stop frees a distributor waiting for room.
      if (--live.workers == 0) indices.Abandon();
    });
  }
  pool.clear();  // joins
  distributor.join();
  if (Error cerr = ctx.Err()) record(cerr);  // kept only when nothing failed first
  base::MutexLock l(errors.mu);
  if (errors.first) return {nullptr, errors.first};
  return {list, {}};
}

}  // namespace unicorv::server::registry::generic::registry
