/*
 * Feeds informer events through a queue into the ownership graph and hands the UIDs that need a
 * decision to the delete and orphan queues. MonitorsForResources attaches handlers to one informer
 * per resource, and Run then starts the private informers and the single worker. A handler turns
 * an object into an Event, EnqueueChanges parks it under a fresh id, and ProcessGraphChanges takes
 * it out and updates nodes and edges. Handlers reach the builder only through a locked target,
 * which the destructor clears before it stops the rest.
 */
#include "pkg/controller/garbagecollector/graph_builder.h"

#include <fmt/format.h>

#include <unordered_map>

#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "client/informers/generic.h"
#include "pkg/controller/garbagecollector/metaonly/metaonly.h"
#include "pkg/controller/worker_runner.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::pkg::controller::garbagecollector {

namespace workqueue = client::util::workqueue;

namespace {

// Yields the apiVersion form: group "apps" with version "v1" gives "apps/v1", while the core
// group, whose name is empty, gives just "v1".
std::string GVText(const GroupVersionKind& gvk) {
  return gvk.Group.empty() ? gvk.Version : gvk.Group + "/" + gvk.Version;
}

std::string KindText(const GroupVersionKind& gvk) { return GVText(gvk) + ", Kind=" + gvk.Kind; }

bool BeingDeleted(const ObjectMetaView& obj) { return obj.DeletionTimestamp; }
bool HasOrphanFinalizer(const ObjectMetaView& obj) { return obj.HasFinalizer(kOrphanFinalizer); }
bool HasDeleteDependentsFinalizer(const ObjectMetaView& obj) { return obj.HasFinalizer(kDeleteDependentsFinalizer); }

// Detects the change, not the state: old without a deletion timestamp and new with one is true,
// but both with one is false, so later updates of a terminating object don't trigger again. An add
// has no old view, so there the timestamp alone decides.
bool DeletionStarts(const std::optional<ObjectMetaView>& old_obj, const ObjectMetaView& obj, bool old_unreadable) {
  if (old_unreadable) return false;
  if (!old_obj) return BeingDeleted(obj);
  return BeingDeleted(obj) && !BeingDeleted(*old_obj);
}

const char kNonCoreAdvice[] =
    "If {} is a non-core resource (e.g. thirdparty resource, custom resource from aggregated apiserver), please note "
    "that the garbage collector doesn't support non-core resources yet. Once they are supported, object with "
    "ownerReferences referring non-existing non-core objects will be deleted by the garbage collector.";

}  // namespace

ReferenceDiffs ReferencesDiffs(const std::vector<metav1::OwnerReference>& before,
                               const std::vector<metav1::OwnerReference>& now) {
  // Keying by UID makes a reference with altered fields a change, not a removal plus an addition.
  // With before = {A, B} and now = {B', C}, where B' differs from B only in its blocking flag,
  // added is {C}, changed is {(B, B')} and removed is {A}.
  std::unordered_map<std::string, metav1::OwnerReference> old_refs, new_refs;
  for (const auto& r : before) old_refs[r.UID] = r;
  for (const auto& r : now) new_refs[r.UID] = r;
  ReferenceDiffs d;
  for (const auto& [uid, r] : new_refs) {
    auto it = old_refs.find(uid);
    if (it == old_refs.end()) {
      d.added.push_back(r);
    } else if (!(it->second == r)) {
      d.changed.push_back({it->second, r});
    }
  }
  for (const auto& [uid, r] : old_refs) {
    if (!new_refs.count(uid)) d.removed.push_back(r);
  }
  return d;
}

bool StartsWaitingForDependentsOrphaned(const std::optional<ObjectMetaView>& old_obj, const ObjectMetaView& obj,
                                        bool old_unreadable) {
  return DeletionStarts(old_obj, obj, old_unreadable) && HasOrphanFinalizer(obj);
}

bool StartsWaitingForDependentsDeleted(const std::optional<ObjectMetaView>& old_obj, const ObjectMetaView& obj,
                                       bool old_unreadable) {
  return DeletionStarts(old_obj, obj, old_unreadable) && HasDeleteDependentsFinalizer(obj);
}

GraphBuilder::GraphBuilder(std::shared_ptr<Queue> attempt_to_delete, std::shared_ptr<Queue> attempt_to_orphan,
                           std::shared_ptr<UIDCache> absent_owner_cache, GroupResourceSet ignored)
    : attempt_to_delete_(std::move(attempt_to_delete)),
      attempt_to_orphan_(std::move(attempt_to_orphan)),
      absent_owner_cache_(std::move(absent_owner_cache)),
      ignored_(std::move(ignored)),
      target_(std::make_shared<HandlerTarget>()),
      graph_changes_(workqueue::NewNamedRateLimitingQueue(workqueue::DefaultControllerRateLimiter(),
                                                          "garbage_collector_graph_changes")) {
  base::MutexLock l(target_->mu);
  target_->builder = this;
}

GraphBuilder::~GraphBuilder() {
  {
    // No handler call is under way past this point, and none starts.
    base::MutexLock l(target_->mu);
    // Handlers hold this mutex for the whole of EnqueueChanges, so taking it waits out a call in
    // progress; later ones find null and drop their event.
    target_->builder = nullptr;
  }
  // Shutting the queue down makes Get return nothing, which lets the worker leave its loop;
  // otherwise the reset below could wait on an idle worker.
  graph_changes_->ShutDown();
  stop_.request_stop();
  // Both end before the members they use go.
  changes_worker_.reset();
  for (const auto& m : started_monitors_) m->Wait();
}

std::shared_ptr<cache::ResourceEventHandlerFuncs> GraphBuilder::Handlers(const GroupVersionKind& gvk) {
  auto h = std::make_shared<cache::ResourceEventHandlerFuncs>();
  auto view = [](const cache::Item& item) -> std::optional<ObjectMetaView> {
    const auto* o = item.object();
    if (!o) {
      // When an informer missed the actual deletion it delivers a tombstone wrapping the last
      // known object, and the view is then taken from that.
      if (const auto* t = item.tombstone()) o = t->Obj.object();
    }
    if (!o) return std::nullopt;
    return MetaViewOf(*o);
  };
  auto report = [](const cache::Item& item) {
    machinery::util::runtime::HandleError(
        base::Status(base::Code::kUnknown, "cannot access obj: " + item.Describe()));
  };
  // Captures the shared target instead of the builder itself, so a handler kept by a shared
  // informer stays valid after the builder is destroyed.
  auto enqueue = [target = target_](Event e) {
    base::MutexLock l(target->mu);
    if (target->builder) target->builder->EnqueueChanges(std::move(e));
  };
  h->AddFunc = [gvk, view, report, enqueue](const cache::Item& obj) {
    auto v = view(obj);
    if (!v) return report(obj);
    enqueue({EventType::kAdd, std::move(*v), std::nullopt, gvk});
  };
  h->UpdateFunc = [gvk, view, report, enqueue](const cache::Item& old_obj, const cache::Item& obj) {
    auto v = view(obj);
    if (!v) return report(obj);
    auto old_view = view(old_obj);
    // The update is still applied; it only starts no deletion.
    if (!old_view) {
      machinery::util::runtime::HandleError(
          base::Status(base::Code::kUnknown, "cannot access oldObj: " + old_obj.Describe()));
    }
    // The last field is true when the old object couldn't be read. Without it, the missing old
    // view would look like an add, and an object already being deleted would seem to start its
    // deletion now.
    enqueue({EventType::kUpdate, std::move(*v), old_view, gvk, !old_view});
  };
  h->DeleteFunc = [gvk, view, report, enqueue](const cache::Item& obj) {
    auto v = view(obj);
    if (!v) return report(obj);
    enqueue({EventType::kDelete, std::move(*v), std::nullopt, gvk});
  };
  return h;
}

Error GraphBuilder::MonitorsForResources(const client::discovery::GVRSet& resources,
                                         client::informers::SharedInformerFactory* factory,
                                         const machinery::api::meta::RESTMapper& mapper,
                                         std::shared_ptr<client::dynamic::ClientPool> pool) {
  RegisteredRateLimiter limiters(resources);
  for (const auto& gvr : resources) {
    if (ignored_.count({gvr.Group, gvr.Resource})) {
      UNICORV_V(5)("ignore resource {}", gvr.SourceText());
      continue;
    }
    auto kind = mapper.KindFor(gvr);
    // A resource the mapper doesn't know is reported and skipped, so the others still get
    // monitors. A failure in ControllerFor, by contrast, ends the loop at once, and monitors made
    // before it remain registered.
    if (!kind.ok()) {
      machinery::util::runtime::HandleError(base::Status(
          base::Code::kUnknown,
          fmt::format("{}. {}", kind.error.Text(), fmt::format(fmt::runtime(kNonCoreAdvice), gvr.String()))));
      continue;
    }
    auto synced = ControllerFor(gvr, kind.value, factory, pool.get(), limiters);
    if (!synced.ok()) return Error(synced.status());
    synced_.push_back(*std::move(synced));
  }
  return {};
}

base::Result<std::function<bool()>> GraphBuilder::ControllerFor(const GroupVersionResource& gvr,
                                                                 const GroupVersionKind& gvk,
                                                                 client::informers::SharedInformerFactory* factory,
                                                                 client::dynamic::ClientPool* pool,
                                                                 RegisteredRateLimiter& limiters) {
  auto handlers = Handlers(gvk);
  // Both sources are optional. Without a factory, or when the factory has no informer for this
  // resource, control falls through to the pool, and only a null pool or a client error makes the
  // call fail.
  if (factory) {
    auto shared = client::informers::ForResource(*factory, gvr);
    if (shared.ok()) {
      UNICORV_V(4)("using a shared informer for resource {}, kind {}", base::strings::Quote(gvr.String()),
                   base::strings::Quote(KindText(gvk)));
      auto informer = shared->Informer();
      // A zero period asks for no resync, so unchanged objects aren't sent through the graph queue
      // again and again.
      informer->AddEventHandlerWithResyncPeriod(handlers, base::clock::Duration(0));
      return std::function<bool()>([informer] { return informer->HasSynced(); });
    }
    UNICORV_V(4)("unable to use a shared informer for resource {}, kind {}: {}", base::strings::Quote(gvr.String()),
                 base::strings::Quote(KindText(gvk)), shared.status().message());
  }
  if (!pool) return base::Status(base::Code::kFailedPrecondition, "no client for " + gvr.String());
  UNICORV_V(5)("create storage for resource {}", gvr.String());
  auto client = pool->ClientForGroupVersionKind(gvk);
  if (!client.ok()) return client.status();
  limiters.RegisterIfNotPresent(gvk.Group, gvk.Version, (*client)->GetRateLimiter(), "garbage_collector_monitoring");
  metav1::APIResource r;
  r.Name = gvr.Resource;
  auto informer = std::make_shared<cache::SharedIndexInformer>(
      metaonly::NewListWatch((*client)->Resource(r, "")), machinery::reflect::TypeOf<metaonly::MetadataOnlyObject>(),
      base::clock::Duration(0), cache::Indexers{}, base::SourceLocation::Current());
  informer->AddEventHandler(handlers);
  // The informer is only kept here; Run starts it. One added after Run would never be started,
  // which is why monitors must be set up first.
  private_monitors_.push_back(informer);
  return std::function<bool()>([informer] { return informer->HasSynced(); });
}

void GraphBuilder::Run(std::stop_token outer) {
  // If the outer token has already been stopped, the callback runs during construction, so the
  // internal stop is raised before any monitor starts.
  link_.emplace(outer, std::function<void()>([this] { stop_.request_stop(); }));
  std::stop_token stop = stop_.get_token();
  for (const auto& m : private_monitors_) {
    // Only monitors that did start are recorded, because the destructor waits for each one in this
    // list.
    if (m->Start(stop).ok()) started_monitors_.push_back(m);
  }
  // As RunUntilShutDown: a step that returns with the queue open is started
  // again a second later.
  changes_worker_ = std::make_unique<::unicorv::client::util::workqueue::PoolWorkers>(
      std::vector<::unicorv::client::util::workqueue::WorkerLoop>{
          {graph_changes_, [this] { return ProcessGraphChanges(); }, /*in_delivery_turns=*/true}},
      1, stop);
}

bool GraphBuilder::HasSynced() const {
  // True only when every monitor has synced, and also when there are none.
  for (const auto& s : synced_) {
    if (!s()) return false;
  }
  return true;
}

void GraphBuilder::EnqueueChanges(Event e) {
  // A work queue merges equal keys, so each event gets its own number as key. Two quick updates of
  // one object become, say, "7" and "8", and both are applied, in the order queued.
  std::string id = std::to_string(next_event_.fetch_add(1));
  {
    base::MutexLock l(events_mu_);
    // The event must be stored before its id is queued; a worker taking the id first would find no
    // event and skip it.
    events_.emplace(id, std::move(e));
  }
  graph_changes_->Add(id);
}

bool GraphBuilder::ProcessGraphChanges() {
  auto id = graph_changes_->Get();
  if (!id) return false;
  // Marks the id as done on every way out, including the early return below. It is declared after
  // the id it refers to, so it is destroyed first and the reference stays valid.
  struct Done {
    Queue& q;
    const std::string& id;
    ~Done() { q.Done(id); }
  } done{*graph_changes_, *id};
  Event e;
  {
    base::MutexLock l(events_mu_);
    auto it = events_.find(*id);
    if (it == events_.end()) return true;
    // Moved out and erased under the lock, so the map holds only pending events and the graph work
    // runs without blocking handlers that enqueue.
    e = std::move(it->second);
    events_.erase(it);
  }
  const ObjectMetaView& obj = e.obj;
  UNICORV_V(5)("GraphBuilder process object: {}/{}, namespace {}, name {}, uid {}, event type {}", GVText(e.gvk),
               e.gvk.Kind, obj.Namespace, obj.Name, obj.UID, EventTypeString(static_cast<int>(e.type)));
  NodePtr existing = uid_to_node_.Read(obj.UID);
  // The node's presence decides the path, not the event type: an update for an unknown UID inserts
  // a node, while an add whose UID already has a virtual node takes the next branch and so keeps
  // the dependents collected on it.
  if (e.type != EventType::kDelete && !existing) {
    ObjectReference id;
    id.ref.APIVersion = GVText(e.gvk);
    id.ref.Kind = e.gvk.Kind;
    id.ref.Name = obj.Name;
    id.ref.UID = obj.UID;
    id.Namespace = obj.Namespace;
    auto n = std::make_shared<Node>(std::move(id));
    // Owners and deletion marks are set before insertion: InsertNode draws the edges from the
    // owners, and once the node is in the index the collector's workers can see it.
    n->SetOwners(obj.OwnerReferences);
    if (BeingDeleted(obj)) {
      n->MarkBeingDeleted();
      if (HasDeleteDependentsFinalizer(obj)) n->MarkDeletingDependents();
    }
    InsertNode(n);
    ProcessTransitions(e, n);
  } else if (e.type != EventType::kDelete) {
    // The diff needs the owners the node still holds, so it has to be taken before SetOwners
    // replaces them.
    ReferenceDiffs diffs = ReferencesDiffs(existing->Owners(), obj.OwnerReferences);
    if (!diffs.empty()) {
      AddUnblockedOwnersToDeleteQueue(diffs.removed, diffs.changed);
      existing->SetOwners(obj.OwnerReferences);
      // Changed references need no edge work: their UID, and so the owner node, is the same.
      AddDependentToOwners(existing, diffs.added);
      RemoveDependentFromOwners(existing, diffs.removed);
    }
    if (BeingDeleted(obj)) existing->MarkBeingDeleted();
    ProcessTransitions(e, existing);
  } else if (!existing) {
    UNICORV_V(5)("{} doesn't exist in the graph, this shouldn't happen", obj.UID);
  } else {
    RemoveNode(existing);
    // The node has left the index, but this pointer keeps it and its dependents set alive. Each
    // dependent is queued because one of its owners is now gone.
    auto dependents = existing->GetDependents();
    if (!dependents.empty()) absent_owner_cache_->Add(obj.UID);
    for (const auto& d : dependents) attempt_to_delete_->Add(d->identity().ref.UID);
    for (const auto& r : existing->Owners()) {
      auto owner = uid_to_node_.Read(r.UID);
      // An owner in foreground deletion is waiting for its dependents, and this may have been the
      // last one, so it is queued for another look. Owners not in that state are left alone.
      if (owner && owner->IsDeletingDependents()) attempt_to_delete_->Add(r.UID);
    }
  }
  return true;
}

void GraphBuilder::InsertNode(const NodePtr& n) {
  // Indexed before the edges are drawn, so an object that names itself as owner finds this node
  // instead of creating a virtual one under the same UID.
  uid_to_node_.Write(n);
  AddDependentToOwners(n, n->Owners());
}

// Removes the index entry and the edges from its owners, but leaves the node's own owners and
// dependents in place, since the caller still has to read both.
void GraphBuilder::RemoveNode(const NodePtr& n) {
  uid_to_node_.Delete(n->identity().ref.UID);
  RemoveDependentFromOwners(n, n->Owners());
}

void GraphBuilder::AddDependentToOwners(const NodePtr& n, const std::vector<metav1::OwnerReference>& refs) {
  for (const auto& r : refs) {
    NodePtr owner = uid_to_node_.Read(r.UID);
    if (!owner) {
      // An owner not seen yet: the collector checks whether it exists.
      owner = std::make_shared<Node>(ObjectReference{r, n->identity().Namespace});
      UNICORV_V(5)("add virtual node.identity: {}\n\n", owner->identity().String());
      uid_to_node_.Write(owner);
      attempt_to_delete_->Add(r.UID);
    }
    // Dependents form a set, so a second reference to the same owner adds nothing.
    owner->AddDependent(n);
  }
}

void GraphBuilder::RemoveDependentFromOwners(const NodePtr& n, const std::vector<metav1::OwnerReference>& refs) {
  for (const auto& r : refs) {
    if (NodePtr owner = uid_to_node_.Read(r.UID)) owner->DeleteDependent(n);
  }
}

// Queues owners that this dependent no longer blocks: a blocking reference was removed, or its
// flag went from true to false. A change from false to true, or in other fields alone, queues
// nothing.
void GraphBuilder::AddUnblockedOwnersToDeleteQueue(const std::vector<metav1::OwnerReference>& removed,
                                                   const std::vector<OwnerRefPair>& changed) {
  auto queue = [this](const std::string& uid) {
    if (!uid_to_node_.Read(uid)) {
      UNICORV_V(5)("cannot find {} in uidToNode", uid);
      return;
    }
    attempt_to_delete_->Add(uid);
  };
  for (const auto& r : removed) {
    if (r.BlockOwnerDeletion.value_or(false)) queue(r.UID);
  }
  for (const auto& c : changed) {
    if (c.old_ref.BlockOwnerDeletion.value_or(false) && !c.new_ref.BlockOwnerDeletion.value_or(false)) {
      queue(c.new_ref.UID);
    }
  }
}

void GraphBuilder::ProcessTransitions(const Event& e, const NodePtr& n) {
  const ObjectMetaView& obj = e.obj;
  // The orphan case comes first and returns, so an object carrying both finalizers goes to the
  // orphan queue only and its dependents aren't queued for deletion here.
  if (StartsWaitingForDependentsOrphaned(e.old_obj, obj, e.old_unreadable)) {
    UNICORV_V(5)("add {} to the attemptToOrphan", n->identity().String());
    attempt_to_orphan_->Add(n->identity().ref.UID);
    return;
  }
  if (StartsWaitingForDependentsDeleted(e.old_obj, obj, e.old_unreadable)) {
    UNICORV_V(2)("add {} to the attemptToDelete, because it's waiting for its dependents to be deleted",
                 n->identity().String());
    // Marked before anything is queued, so a worker that picks up one of these UIDs at once
    // already sees the owner as deleting its dependents.
    n->MarkDeletingDependents();
    for (const auto& d : n->GetDependents()) attempt_to_delete_->Add(d->identity().ref.UID);
    // The owner itself is queued too; with no dependents the loop above adds nothing, and this is
    // then the only entry that moves its deletion on.
    attempt_to_delete_->Add(n->identity().ref.UID);
  }
}

}  // namespace unicorv::pkg::controller::garbagecollector
