/*
 * Runs two worker loops over queues of node UIDs: one decides whether an object must go, the other
 * detaches dependents from an owner being orphaned. The graph tells which objects to look at, but
 * decisions to delete rest on live reads through ops_. Workers never edit the graph themselves; an
 * object found missing is reported to the builder as a made-up delete event. Errors travel back to
 * the Process methods, which choose between retrying and forgetting the UID.
 */
#include "pkg/controller/garbagecollector/garbagecollector.h"

#include <fmt/format.h>

#include <thread>

#include "base/log.h"
#include "base/stop.h"
#include "machinery/api/errors/errors.h"
#include "machinery/reflect/print.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/controller/controller_utils.h"
#include "pkg/controller/worker_runner.h"
#include "pkg/controller/event_items.h"
// After controller_utils.h: it opens unicorv::pkg::client.
#include "pkg/client/retry/retry.h"

namespace unicorv::pkg::controller::garbagecollector {

namespace apierrors = machinery::api::errors;
namespace workqueue = ::unicorv::client::util::workqueue;

namespace {

// Keeps only the text under an unknown code, so callers can no longer tell a conflict or a
// not-found from the result.
Error Err(std::string text) { return Error(base::Status(base::Code::kUnknown, std::move(text))); }

std::vector<std::string> UIDs(const std::vector<metav1::OwnerReference>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.UID);
  return out;
}

std::string RefsText(const std::vector<metav1::OwnerReference>& refs) { return machinery::reflect::SourceText(refs); }

// A missing list counts as one that doesn't contain the string.
bool Has(const std::optional<std::vector<std::string>>& list, std::string_view f) {
  return list && std::find(list->begin(), list->end(), f) != list->end();
}

}  // namespace

// The builder shares both queues and the absent-owner cache with this class, so those members must
// be declared, and thus initialised, before builder_.
GarbageCollector::GarbageCollector(std::shared_ptr<ObjectOps> ops, GroupResourceSet ignored,
                                   base::clock::Clock* clock)
    : ops_(std::move(ops)),
      clock_(clock ? clock : &base::clock::RealClock::Get()),
      attempt_to_delete_(workqueue::NewNamedRateLimitingQueue(workqueue::DefaultControllerRateLimiter(),
                                                              "garbage_collector_attempt_to_delete")),
      attempt_to_orphan_(workqueue::NewNamedRateLimitingQueue(workqueue::DefaultControllerRateLimiter(),
                                                              "garbage_collector_attempt_to_orphan")),
      absent_owner_cache_(std::make_shared<UIDCache>(500)),
      builder_(std::make_unique<GraphBuilder>(attempt_to_delete_, attempt_to_orphan_, absent_owner_cache_,
                                              std::move(ignored))) {}

// Shuts the graph down before the queues it feeds. Afterwards on_stop_, declared last, is
// destroyed first, which unregisters its callback while builder_ still exists.
GarbageCollector::~GarbageCollector() {
  builder_->ShutDown();
  attempt_to_orphan_->ShutDown();
  attempt_to_delete_->ShutDown();
}

// The graph starts before the workers, whose start-up waits on HasSynced. The callbacks capture
// this, so the collector must outlive the run. The graph's ShutDown can be reached from the stop
// callback, from on_end and from the destructor, so it must tolerate repeated calls.
std::shared_ptr<StartedWorkers> GarbageCollector::Start(int workers, std::stop_token stop) {
  base::LogInfo("Starting garbage collector controller");
  builder_->Run(stop);
  return StartWorkers(
      {.shutting = "Shutting down garbage collector controller",
       .cache = "garbage collector",
       .workers = workers,
       .synced = {[this] { return HasSynced(); }},
       .loops = {{attempt_to_delete_, [this] { return ProcessAttemptToDelete(); }},
                 {attempt_to_orphan_, [this] { return ProcessAttemptToOrphan(); }}},
       .on_synced =
           [this, stop] {
             // If stop has already been requested by now, the callback armed below runs at once,
             // inside its own constructor.
             base::LogInfo("Garbage collector: all resource monitors have synced. Proceeding to collect garbage");
             // The graph stops with the queues.
             on_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
                 stop, std::function<void()>([this] { builder_->ShutDown(); }));
             Register();
           },
       .on_end = [this] { builder_->ShutDown(); }},
      stop);
}

void GarbageCollector::Run(int workers, std::stop_token stop) { Start(workers, stop)->Wait(); }

// One known UID is enough; an empty list gives false.
bool GarbageCollector::GraphHasUID(const std::vector<std::string>& uids) const {
  for (const auto& u : uids) {
    if (builder_->uid_to_node().Read(u)) return true;
  }
  return false;
}

// A UID whose node has left the graph counts as done. An error can only come from
// AttemptToDeleteItem, so n is not null in the two branches that log it. A mapping error is
// dropped without a retry; any other error brings the UID back with a growing delay.
bool GarbageCollector::ProcessAttemptToDelete() {
  auto uid = attempt_to_delete_->Get();
  if (!uid) return false;
  NodePtr n = builder_->uid_to_node().Read(*uid);
  Error err = n ? AttemptToDeleteItem(n) : Error();
  if (!err) {
    attempt_to_delete_->Forget(*uid);
  } else if (const auto* m = err.As<RestMappingError>()) {
    HandleError(fmt::format("Ignore syncing item {}: {}", n->identity().String(), m->Message()));
    attempt_to_delete_->Forget(*uid);
  } else {
    HandleError(fmt::format("Error syncing item {}: {}", n->identity().String(), err.Text()));
    attempt_to_delete_->AddRateLimited(*uid);
  }
  // Every path that got a UID must end here, the retry included, or the queue would go on treating
  // it as in work.
  attempt_to_delete_->Done(*uid);
  return true;
}

Error GarbageCollector::AttemptToDeleteItem(const NodePtr& item) {
  const ObjectReference& id = item->identity();
  UNICORV_V(2)("processing item {}", id.String());
  // Its deletion is already under way and involves no waiting for dependents, so nothing is left
  // to decide.
  if (item->IsBeingDeleted() && !item->IsDeletingDependents()) {
    UNICORV_V(5)("processing item {} returned at once, because its DeletionTimestamp is non-nil", id.String());
    return {};
  }
  auto [latest, err] = ops_->Get(id);
  if (apierrors::IsNotFound(err)) {
    UNICORV_V(5)("item {} not found, generating a virtual delete event", id.String());
    GenerateVirtualDeleteEvent(id);
    return {};
  }
  if (err) return err;
  // The name may have been taken by a newer object. If the node has UID u1 and the live object u2,
  // then u1 is gone: its node is cleared away and u2 is left alone.
  if (latest.GetUID() != id.ref.UID) {
    UNICORV_V(5)("UID doesn't match, item {} not found, generating a virtual delete event", id.String());
    GenerateVirtualDeleteEvent(id);
    return {};
  }
  // Comes before the owner checks: an object in foreground deletion has to finish with its
  // dependents, whatever its owners look like.
  if (item->IsDeletingDependents()) return ProcessDeletingDependentsItem(item);

  // References that can't be read are treated as none, which keeps the object.
  auto refs = latest.GetOwnerReferences();
  std::vector<metav1::OwnerReference> owners = refs.ok() ? *refs : std::vector<metav1::OwnerReference>{};
  if (owners.empty()) {
    UNICORV_V(2)("object {}'s doesn't have an owner, continue on next item", id.String());
    return {};
  }
  auto [c, cerr] = ClassifyReferences(item, owners);
  if (cerr) return cerr;
  UNICORV_V(5)("classify references of {}.\nsolid: {}\ndangling: {}\nwaitingForDependentsDeletion: {}\n", id.String(),
               RefsText(c.solid), RefsText(c.dangling), RefsText(c.waiting));

  // One solid owner keeps the object. With A alive, B gone and C in foreground deletion, a single
  // patch drops B and C and leaves A. Dropping C's reference also means that C need not wait for
  // this object.
  if (!c.solid.empty()) {
    // Owners all alive: nothing to take off, so nothing is sent.
    if (c.dangling.empty() && c.waiting.empty()) return {};
    UNICORV_V(2)("remove dangling references {} and waiting references {} for object {}", RefsText(c.dangling),
                 RefsText(c.waiting), id.String());
    auto gone = UIDs(c.dangling);
    for (const auto& u : UIDs(c.waiting)) gone.push_back(u);
    return ops_->Patch(id, DeleteOwnerRefPatch(id.ref.UID, gone));
  }
  // No solid owner is left from here on. If an owner waits for this object and the object has
  // dependents of its own, it is deleted in the foreground too, so that they go first.
  if (!c.waiting.empty() && item->DependentsLength() > 0) {
    for (const auto& dep : item->GetDependents()) {
      if (!dep->IsDeletingDependents()) continue;
      UNICORV_V(2)(
          "processing object {}, some of its owners and its dependent [{}] have FinalizerDeletingDependents, to "
          "prevent potential cycle, its ownerReferences are going to be modified to be non-blocking, then the object "
          "is going to be deleted with Foreground",
          id.String(), dep->identity().String());
      // The patch is built from the item alone and not from the dependent, so the first match is
      // enough. It must succeed before the delete below; otherwise the objects of a cycle could
      // block one another for ever.
      if (Error perr = ops_->Patch(id, PatchToUnblockOwnerReferences(*item))) return perr;
      break;
    }
    UNICORV_V(2)(
        "at least one owner of object {} has FinalizerDeletingDependents, and the object itself has dependents, so it "
        "is going to be deleted in Foreground",
        id.String());
    return ops_->Delete(id, metav1::kDeletePropagationForeground);
  }
  // Finalizers already on the object select the policy, so an earlier wish to orphan or to wait is
  // respected. Orphan is tested first and wins when both are present.
  auto finalizers = latest.GetFinalizers();
  std::string policy = Has(finalizers, kOrphanFinalizer)               ? metav1::kDeletePropagationOrphan
                       : Has(finalizers, kDeleteDependentsFinalizer) ? metav1::kDeletePropagationForeground
                                                                      : metav1::kDeletePropagationBackground;
  UNICORV_V(2)("delete object {} with propagation policy {}", id.String(), policy);
  return ops_->Delete(id, policy);
}

// Tells whether the owner is gone, trying the cache first to save a request. Only a definite
// answer, not found or another UID, enters the cache; any other failure is returned as an error,
// since guessing could delete an object whose owner lives. A living owner is handed back so that
// the caller needn't fetch it again.
GarbageCollector::Dangling GarbageCollector::IsDangling(const metav1::OwnerReference& ref, const NodePtr& item) {
  if (absent_owner_cache_->Has(ref.UID)) {
    UNICORV_V(5)("according to the absentOwnerCache, object {}'s owner {}/{}, {} does not exist",
                 item->identity().ref.UID, ref.APIVersion, ref.Kind, ref.Name);
    return {true, std::nullopt, {}};
  }
  // A reference carries no namespace, so the owner is looked up in the dependent's own.
  ObjectReference owner_id{ref, item->identity().Namespace};
  auto [owner, err] = ops_->Get(owner_id);
  if (apierrors::IsNotFound(err)) {
    absent_owner_cache_->Add(ref.UID);
    UNICORV_V(5)("object {}'s owner {}/{}, {} is not found", item->identity().ref.UID, ref.APIVersion, ref.Kind,
                 ref.Name);
    return {true, std::nullopt, {}};
  }
  if (err) return {false, std::nullopt, err};
  if (owner.GetUID() != ref.UID) {
    UNICORV_V(5)("object {}'s owner {}/{}, {} is not found, UID mismatch", item->identity().ref.UID, ref.APIVersion,
                 ref.Kind, ref.Name);
    absent_owner_cache_->Add(ref.UID);
    return {true, std::nullopt, {}};
  }
  return {false, std::move(owner), {}};
}

// Sorts each reference into exactly one list. The first failed lookup discards the partial result,
// because a decision based on half the owners could be wrong.
std::pair<GarbageCollector::Classified, Error> GarbageCollector::ClassifyReferences(
    const NodePtr& item, const std::vector<metav1::OwnerReference>& refs) {
  Classified c;
  for (const auto& r : refs) {
    Dangling d = IsDangling(r, item);
    if (d.err) return {{}, d.err};
    if (d.dangling) {
      c.dangling.push_back(r);
      continue;
    }
    // The owner is set here, as the error and dangling cases have left already. Both conditions
    // are needed: an owner with a deletion timestamp but without this finalizer still counts as
    // solid.
    bool waiting = d.owner->GetDeletionTimestamp().has_value() && Has(d.owner->GetFinalizers(),
                                                                      kDeleteDependentsFinalizer);
    (waiting ? c.waiting : c.solid).push_back(r);
  }
  return {std::move(c), {}};
}

// Returns success even while blockers remain, so the worker forgets this item and it must be
// queued again later to finish. Blockers already deleting their own dependents are not queued
// again.
Error GarbageCollector::ProcessDeletingDependentsItem(const NodePtr& item) {
  auto blocking = item->BlockingDependents();
  if (blocking.empty()) {
    UNICORV_V(2)("remove DeleteDependents finalizer for item {}", item->identity().String());
    return RemoveFinalizer(item, kDeleteDependentsFinalizer);
  }
  for (const auto& dep : blocking) {
    if (dep->IsDeletingDependents()) continue;
    UNICORV_V(2)("adding {} to attemptToDelete, because its owner {} is deletingDependents", dep->identity().String(),
                 item->identity().String());
    attempt_to_delete_->Add(dep->identity().ref.UID);
  }
  return {};
}

// Fills in only the identity, as there is no live object to copy from. The event goes through the
// builder's change queue, which leaves graph updates to the builder.
void GarbageCollector::GenerateVirtualDeleteEvent(const ObjectReference& id) {
  Event e;
  e.type = EventType::kDelete;
  e.obj.APIVersion = id.ref.APIVersion;
  e.obj.Kind = id.ref.Kind;
  e.obj.Namespace = id.Namespace;
  e.obj.Name = id.ref.Name;
  e.obj.UID = id.ref.UID;
  UNICORV_V(5)("generating virtual delete event for {}\n\n", id.String());
  builder_->EnqueueChanges(std::move(e));
}

// The references go first and the finalizer last, because the finalizer holds the owner in place.
// In the other order the owner could vanish while dependents still point to it, and they would
// then be collected as dangling. If either step fails, the whole sequence is retried.
bool GarbageCollector::ProcessAttemptToOrphan() {
  auto uid = attempt_to_orphan_->Get();
  if (!uid) return false;
  NodePtr owner = builder_->uid_to_node().Read(*uid);
  Error err;
  if (owner) {
    err = OrphanDependents(owner->identity(), owner->GetDependents());
    if (err) {
      UNICORV_V(5)("orphanDependents for {} failed with {}", owner->identity().String(), err.Text());
    } else if ((err = RemoveFinalizer(owner, kOrphanFinalizer))) {
      UNICORV_V(5)("removeOrphanFinalizer for {} failed with {}", owner->identity().String(), err.Text());
    }
  }
  if (err) {
    attempt_to_orphan_->AddRateLimited(*uid);
  } else {
    attempt_to_orphan_->Forget(*uid);
  }
  attempt_to_orphan_->Done(*uid);
  return true;
}

// One failure doesn't stop the loop, so as many dependents as possible are released in each pass.
// A dependent that no longer exists needs no patch and is no error.
Error GarbageCollector::OrphanDependents(const ObjectReference& owner, const std::vector<NodePtr>& dependents) {
  std::vector<Error> errs;
  for (const auto& d : dependents) {
    Error err = ops_->Patch(d->identity(), DeleteOwnerRefPatch(d->identity().ref.UID, {owner.ref.UID}));
    if (err && !apierrors::IsNotFound(err)) {
      errs.push_back(Err(fmt::format("orphaning {} failed, {}", d->identity().String(), err.Text())));
    }
  }
  if (!errs.empty()) {
    return Err(fmt::format("failed to orphan dependents of owner {}, got errors: {}", owner.String(),
                           machinery::util::errors::NewAggregate(errs).Text()));
  }
  UNICORV_V(5)("successfully updated all dependents of owner {}", owner.String());
  return {};
}

// Reads the object afresh on each try, since an update based on the copy that just conflicted
// would conflict again. An object that is gone counts as success.
Error GarbageCollector::RemoveFinalizer(const NodePtr& owner, const std::string& finalizer) {
  const ObjectReference& id = owner->identity();
  Error err = pkg::client::retry::RetryOnConflict(
      pkg::client::retry::kDefaultBackoff,
      [&]() -> Error {
        auto [obj, gerr] = ops_->Get(id);
        if (apierrors::IsNotFound(gerr)) return {};
        if (gerr) {
          return Err(fmt::format("cannot finalize owner {}, because cannot get it: {}. The garbage collector will "
                                 "retry later.",
                                 id.String(), gerr.Text()));
        }
        auto finalizers = obj.GetFinalizers().value_or(std::vector<std::string>{});
        std::vector<std::string> kept;
        for (const auto& f : finalizers) {
          if (f != finalizer) kept.push_back(f);
        }
        // Nothing was removed, so no update is sent; this covers an absent list too. Removing "b"
        // from [a, b] keeps one of two entries, and the update goes out.
        if (kept.size() == finalizers.size()) return {};
        obj.SetFinalizers(kept);
        return ops_->Update(id, obj);
      },
      *clock_);
  // Conflicts outlasted the retries; the plain error returned here makes the calling worker queue
  // the UID again.
  if (apierrors::IsConflict(err)) {
    return Err(fmt::format(
        "updateMaxRetries({}) has reached. The garbage collector will retry later for owner {}.", 4, id.String()));
  }
  return err;
}

}  // namespace unicorv::pkg::controller::garbagecollector
