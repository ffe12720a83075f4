/*
 * Keeps the pods of daemon sets on the nodes that should run them. Informer events become
 * "namespace/name" keys on a rate-limited queue, and workers hand each key to a sync that adds or
 * removes pods, rolls out changes, cleans up revisions and stores status. Expectations under the
 * same key join both halves: a sync announces its creations and deletions, pod handlers count them
 * off, and while they are unsatisfied a sync only refreshes status. Failed pods start a back-off
 * per set and node that delays the replacement. Build the controller through New, which registers
 * the event handlers.
 */
#include "pkg/controller/daemon/daemon_controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "machinery/reflect/print.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "client/listers/lister.h"
#include "client/util/workqueue/parallelizer.h"
#include "client/util/workqueue/rate_limiter.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/helpers.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/controller/daemon/util/daemonset_util.h"
#include "pkg/controller/rate_limiter_metric.h"
#include "pkg/controller/worker_runner.h"
#include "pkg/controller/event_items.h"

namespace unicorv::pkg::controller::daemon {

namespace {

Error Errorf(std::string text) { return Error(base::Status(base::Code::kUnknown, std::move(text))); }

// Goes through the clientset rather than the informer cache, which is what CanAdopt relies on for
// its recheck. The constructor uses it only when the options bring no other implementation.
class RealDaemonSetClient final : public DaemonSetClient {
 public:
  explicit RealDaemonSetClient(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  std::pair<extensions::DaemonSet, Error> Get(const std::string& ns, const std::string& name) override {
    return cs_->ExtensionsV1beta1()->DaemonSets(ns).Get(name, {});
  }
  std::pair<extensions::DaemonSet, Error> UpdateStatus(const extensions::DaemonSet& ds) override {
    return cs_->ExtensionsV1beta1()->DaemonSets(ds.ObjectMeta.Namespace).UpdateStatus(ds);
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

// Revision adoption and release go through the revision client's patch.
class RevisionPatchControl final : public ControllerRevisionControlInterface {
 public:
  explicit RevisionPatchControl(std::shared_ptr<history::RevisionClient> c) : c_(std::move(c)) {}
  Error PatchControllerRevision(const std::string& ns, const std::string& name, const std::string& patch) override {
    // The patch call returns a pair; only its error matters to the caller.
    return c_->Patch(ns, name, patch).second;
  }

 private:
  std::shared_ptr<history::RevisionClient> c_;
};

// Oldest first; equal times by name.
bool ByCreationTimestamp(const PodRef& a, const PodRef& b) {
  const auto& ta = a->ObjectMeta.CreationTimestamp;
  const auto& tb = b->ObjectMeta.CreationTimestamp;
  // The tie-break on names gives pods of equal age a fixed order, so Manage keeps the same pod
  // that UpdateDaemonSetStatus counts as the oldest.
  if (ta != tb) return ta.Before(tb);
  return a->ObjectMeta.Name < b->ObjectMeta.Name;
}

// True conditions of the same types on both sides (heartbeats ignored).
bool NodeInSameCondition(const std::vector<v1::NodeCondition>& old_c, const std::vector<v1::NodeCondition>& new_c) {
  if (old_c.empty() && new_c.empty()) return true;
  // Each true type in the new list cancels one in the old list, and whatever is left over on
  // either side is a difference. Old {Ready, DiskPressure} against new {Ready} leaves
  // DiskPressure, so the result is false. A condition that is not "True" counts the same as one
  // that is absent.
  std::multiset<std::string> types;
  for (const auto& c : old_c) {
    if (c.Status == "True") types.insert(c.Type);
  }
  for (const auto& c : new_c) {
    if (c.Status != "True") continue;
    auto it = types.find(c.Type);
    if (it == types.end()) return false;
    types.erase(it);
  }
  return types.empty();
}

// The node is part of the key, so a pod failing on one node does not hold up the same set on other
// nodes.
std::string FailedPodBackoffKey(const extensions::DaemonSet& ds, const std::string& node) {
  return ds.ObjectMeta.Namespace + "/" + ds.ObjectMeta.Name + "/" + node;
}

}  // namespace

// The one source for the kind: owner references and parent objects are written from it, and
// ResolveControllerRef compares against it, so the two sides cannot drift apart.
GroupVersionKind ControllerKind() { return {"extensions", "v1beta1", "DaemonSet"}; }

// Construction has two steps because the handlers need a weak pointer, which exists only once a
// shared pointer owns the controller. The informers are passed to the constructor as a copy, since
// they are still needed below to register the handlers.
std::shared_ptr<DaemonSetsController> DaemonSetsController::New(Informers informers,
                                                                std::shared_ptr<client::corvane::Clientset> client,
                                                                Options options) {
  auto c = std::make_shared<DaemonSetsController>(informers, std::move(client), std::move(options));
  std::weak_ptr<DaemonSetsController> weak = c;
  // Wraps a member function as a callback that holds the controller weakly. The informers
  // therefore do not keep it alive, and an event that arrives after its destruction is dropped.
  // While a handler runs, the locked pointer keeps the controller in existence.
  auto with = [weak](auto f) {
    return [weak, f](auto&&... args) {
      if (auto self = weak.lock()) ((*self).*f)(args...);
    };
  };
  auto add = [](const std::shared_ptr<cache::SharedIndexInformer>& inf, auto on_add, auto on_update, auto on_delete) {
    auto h = std::make_shared<cache::ResourceEventHandlerFuncs>();
    h->AddFunc = on_add;
    h->UpdateFunc = on_update;
    // Passing nullptr selects this at compile time and leaves DeleteFunc unset, as the node
    // registration does.
    if constexpr (!std::is_same_v<decltype(on_delete), std::nullptr_t>) h->DeleteFunc = on_delete;
    inf->AddEventHandler(h);
  };
  add(informers.daemon_sets, with(&DaemonSetsController::AddDaemonSet), with(&DaemonSetsController::UpdateDaemonSet),
      with(&DaemonSetsController::DeleteDaemonSet));
  add(informers.revisions, with(&DaemonSetsController::AddHistory), with(&DaemonSetsController::UpdateHistory),
      with(&DaemonSetsController::DeleteHistory));
  add(informers.pods, with(&DaemonSetsController::AddPod), with(&DaemonSetsController::UpdatePod),
      with(&DaemonSetsController::DeletePod));
  // Nodes have no delete handler: their pods go with them.
  add(informers.nodes, with(&DaemonSetsController::AddNode), with(&DaemonSetsController::UpdateNode), nullptr);
  return c;
}

// Each collaborator can be replaced through the options, and defaults are built from the client
// for those left out. Expectations, failed-pod back-off and queue share one clock, so a clock
// given in the options drives all timing together; it is held by plain pointer and must outlive
// the controller.
DaemonSetsController::DaemonSetsController(Informers informers, std::shared_ptr<client::corvane::Clientset> client,
                                           Options options)
    : client_(std::move(client)),
      clock_(options.clock ? options.clock : &base::clock::RealClock::Get()),
      expectations_(std::make_shared<ControllerExpectations>(clock_)),
      failed_pods_backoff_(kFailedPodBackoffInitial, kFailedPodBackoffMax, clock_),
      inf_(std::move(informers)),
      queue_(std::make_shared<client::util::workqueue::RateLimitingQueue>(
          client::util::workqueue::DefaultControllerRateLimiter(), "daemonset", clock_)) {
  if (client_) RegisterRateLimiterMetric("daemon_controller", client_.get());
  recorder_ = std::move(options.recorder);
  // Event recording is set up only if the recorder or the pod control is missing. With both
  // supplied, events_ has no broadcaster, which is why the destructor tests for it.
  if (!recorder_ || !options.pod_control) events_ = ::unicorv::client::corvane::events::NewEventRecording(client_, "daemonset-controller");
  if (!recorder_) recorder_ = events_.recorder;
  if (options.pod_control) {
    pod_control_ = std::move(options.pod_control);
  } else {
    client::pkg::api::EventSource source;
    source.Component = "daemon-set";
    // The default pod control gets its own recorder, so pod events carry the component
    // "daemon-set" even when the caller supplied recorder_.
    pod_control_ = std::make_shared<RealPodControl>(
        client_, events_.broadcaster->NewRecorder(&::unicorv::pkg::api::Scheme(), source));
  }
  api_ = options.daemon_sets ? std::move(options.daemon_sets) : std::make_shared<RealDaemonSetClient>(client_);
  revisions_ = options.revisions ? std::move(options.revisions) : history::NewRevisionClient(client_);
  // Shares the revision client chosen just above, so revisions_ has to be set first.
  cr_control_ = std::make_unique<RevisionPatchControl>(revisions_);
}

DaemonSetsController::~DaemonSetsController() {
  // Shutting the queue down releases workers that wait on it for a key.
  queue_->ShutDown();
  if (events_.broadcaster) events_.broadcaster->Shutdown();
}

metav1::Time DaemonSetsController::Now() const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
  // Splits the nanosecond count into seconds and remainder: 1500000000 becomes 1 second and
  // 500000000 nanoseconds.
  return metav1::Time::Unix(ns / 1000000000, ns % 1000000000);
}

machinery::runtime::Object DaemonSetsController::AsObject(const extensions::DaemonSet& ds) const {
  // The kind is set on a copy because the set usually comes from the informer cache, whose objects
  // are shared and must not be changed.
  extensions::DaemonSet copy = ds;
  copy.TypeMeta.APIVersion = APIVersionOf(ControllerKind());
  copy.TypeMeta.Kind = ControllerKind().Kind;
  return machinery::runtime::Object::From(copy);
}

// --- Queueing and handlers ----------------------------------------------------------

void DaemonSetsController::Enqueue(const extensions::DaemonSet& ds) {
  // The same "namespace/name" form is built for expectations in the pod handlers and in SyncNodes,
  // and split again in SyncDaemonSet. All of them must stay in step, or creations would be counted
  // under a key that no sync looks at.
  queue_->Add(ds.ObjectMeta.Namespace + "/" + ds.ObjectMeta.Name);
}

void DaemonSetsController::EnqueueAfter(const extensions::DaemonSet& ds, base::clock::Duration d) {
  queue_->AddAfter(ds.ObjectMeta.Namespace + "/" + ds.ObjectMeta.Name, d);
}

void DaemonSetsController::AddDaemonSet(const cache::Item& obj) {
  auto ds = ObjectOf<extensions::DaemonSet>(obj);
  if (!ds) return;
  UNICORV_V(4)("Adding daemon set {}", ds->ObjectMeta.Name);
  Enqueue(*ds);
}

void DaemonSetsController::UpdateDaemonSet(const cache::Item& old_obj, const cache::Item& new_obj) {
  auto old = ObjectOf<extensions::DaemonSet>(old_obj);
  auto cur = ObjectOf<extensions::DaemonSet>(new_obj);
  if (!cur) return;
  UNICORV_V(4)("Updating daemon set {}", old ? old->ObjectMeta.Name : cur->ObjectMeta.Name);
  Enqueue(*cur);
}

void DaemonSetsController::DeleteDaemonSet(const cache::Item& obj) {
  auto ds = ObjectOrTombstone<extensions::DaemonSet>(obj, "Couldn't get object from tombstone {}",
                                                     "Tombstone contained object that is not a DaemonSet {}");
  if (!ds) return;
  UNICORV_V(4)("Deleting daemon set {}", ds->ObjectMeta.Name);
  // The deleted set is queued like any other; its sync finds it gone from the cache and drops its
  // expectations.
  Enqueue(*ds);
}

// Finds the cached set behind an owner reference, or null when the kind differs, the lookup fails
// or the uid does not match. Null means that the object is not owned by a set known here, and the
// handlers then leave it alone.
DaemonSetRef DaemonSetsController::ResolveControllerRef(const std::string& ns, const metav1::OwnerReference& ref) {
  if (ref.Kind != ControllerKind().Kind) return nullptr;
  auto [ds, err] = inf_.ds_lister.DaemonSets(ns).Get(ref.Name);
  // The uid check tells apart sets that reuse a name: after a delete and recreate, objects of the
  // old set still name it but must not wake the new one as their owner.
  if (err || !ds || ds->ObjectMeta.UID != ref.UID) return nullptr;
  return ds;
}

std::vector<DaemonSetRef> DaemonSetsController::DaemonSetsForPod(const v1::Pod& pod) {
  auto [list, err] = inf_.ds_lister.GetPodDaemonSets(pod);
  if (err) return {};
  // An overlap is reported but not resolved here. All matching sets are returned, and each caller
  // queues every one of them.
  if (list.size() > 1) {
    HandleError(fmt::format("user error! more than one daemon is selecting pods with labels: {}",
                            machinery::labels::MapText(pod.ObjectMeta.Labels)));
  }
  return list;
}

std::vector<DaemonSetRef> DaemonSetsController::DaemonSetsForHistory(const apps::ControllerRevision& r) {
  auto [list, err] = inf_.ds_lister.GetHistoryDaemonSets(r);
  if (err) return {};
  if (list.size() > 1) {
    UNICORV_V(4)("User error! more than one DaemonSets is selecting ControllerRevision {}/{} with labels: {}",
                 r.ObjectMeta.Namespace, r.ObjectMeta.Name, machinery::reflect::SourceText(r.ObjectMeta.Labels));
  }
  return list;
}

void DaemonSetsController::AddHistory(const cache::Item& obj) {
  auto r = ObjectOf<apps::ControllerRevision>(obj);
  if (!r) return;
  if (r->ObjectMeta.DeletionTimestamp) {
    // An add event can carry a revision already marked for deletion; it is treated as a deletion
    // so that the owner is woken, which the branch for owned revisions below does not do.
    DeleteHistory(obj);
    return;
  }
  if (const auto* ref = GetControllerOf(r->ObjectMeta)) {
    // An owned revision is the controller's own work: nothing to do.
    if (ResolveControllerRef(r->ObjectMeta.Namespace, *ref)) {
      UNICORV_V(4)("ControllerRevision {} added.", r->ObjectMeta.Name);
    }
    return;
  }
  auto sets = DaemonSetsForHistory(*r);
  if (sets.empty()) return;
  UNICORV_V(4)("Orphan ControllerRevision {} added.", r->ObjectMeta.Name);
  for (const auto& ds : sets) Enqueue(*ds);
}

void DaemonSetsController::UpdateHistory(const cache::Item& old_obj, const cache::Item& new_obj) {
  auto cur = ObjectOf<apps::ControllerRevision>(new_obj);
  auto old = ObjectOf<apps::ControllerRevision>(old_obj);
  // An equal resource version means that nothing changed, as with a periodic resync, so no work is
  // queued.
  if (!cur || !old || cur->ObjectMeta.ResourceVersion == old->ObjectMeta.ResourceVersion) return;
  const auto* cur_ref = GetControllerOf(cur->ObjectMeta);
  const auto* old_ref = GetControllerOf(old->ObjectMeta);
  // The last comparison is reached only when both references are null or both are set, so testing
  // cur_ref alone is enough before reading through old_ref. The pointers aim into cur and old,
  // which must stay alive while they are used.
  bool ref_changed = (cur_ref == nullptr) != (old_ref == nullptr) || (cur_ref && *cur_ref != *old_ref);
  if (ref_changed && old_ref) {
    // The former owner must learn of its loss. When a revision moves from set A to set B, A is
    // queued here and B just below.
    if (auto ds = ResolveControllerRef(old->ObjectMeta.Namespace, *old_ref)) Enqueue(*ds);
  }
  if (cur_ref) {
    if (auto ds = ResolveControllerRef(cur->ObjectMeta.Namespace, *cur_ref)) {
      UNICORV_V(4)("ControllerRevision {} updated.", cur->ObjectMeta.Name);
      Enqueue(*ds);
    }
    return;
  }
  // For an orphan, only new labels or a lost owner can change which sets might adopt it; other
  // edits are ignored.
  if (cur->ObjectMeta.Labels != old->ObjectMeta.Labels || ref_changed) {
    auto sets = DaemonSetsForHistory(*cur);
    if (sets.empty()) return;
    UNICORV_V(4)("Orphan ControllerRevision {} updated.", cur->ObjectMeta.Name);
    for (const auto& ds : sets) Enqueue(*ds);
  }
}

void DaemonSetsController::DeleteHistory(const cache::Item& obj) {
  auto r = ObjectOrTombstone<apps::ControllerRevision>(
      obj, "Couldn't get object from tombstone {}", "Tombstone contained object that is not a ControllerRevision {}");
  if (!r) return;
  const auto* ref = GetControllerOf(r->ObjectMeta);
  // A deleted orphan belonged to no set, so nobody needs to react.
  if (!ref) return;
  auto ds = ResolveControllerRef(r->ObjectMeta.Namespace, *ref);
  if (!ds) return;
  UNICORV_V(4)("ControllerRevision {} deleted.", r->ObjectMeta.Name);
  Enqueue(*ds);
}

void DaemonSetsController::AddPod(const cache::Item& obj) {
  auto pod = ObjectOf<v1::Pod>(obj);
  if (!pod) return;
  if (pod->ObjectMeta.DeletionTimestamp) {
    // Never an observed creation.
    DeletePod(obj);
    return;
  }
  if (const auto* ref = GetControllerOf(pod->ObjectMeta)) {
    auto ds = ResolveControllerRef(pod->ObjectMeta.Namespace, *ref);
    if (!ds) return;
    UNICORV_V(4)("Pod {} added.", pod->ObjectMeta.Name);
    // Counted before the key is queued. In the other order a worker could pick up the key while
    // the creation still looks outstanding, and would only refresh the status.
    expectations_->CreationObserved(ds->ObjectMeta.Namespace + "/" + ds->ObjectMeta.Name);
    Enqueue(*ds);
    return;
  }
  auto sets = DaemonSetsForPod(*pod);
  if (!sets.empty()) { UNICORV_V(4)("Orphan Pod {} added.", pod->ObjectMeta.Name); }
  // An orphan may be adopted by any set that selects it, so all of them get a sync. No creation is
  // counted, because no set is known to have made the pod.
  for (const auto& ds : sets) Enqueue(*ds);
}

void DaemonSetsController::UpdatePod(const cache::Item& old_obj, const cache::Item& new_obj) {
  auto cur = ObjectOf<v1::Pod>(new_obj);
  auto old = ObjectOf<v1::Pod>(old_obj);
  if (!cur || !old || cur->ObjectMeta.ResourceVersion == old->ObjectMeta.ResourceVersion) return;
  // Only the step from not ready to ready counts, so later updates of a ready pod do not queue
  // further delayed syncs.
  bool became_ready = !api::helper::IsPodReady(*old) && api::helper::IsPodReady(*cur);
  bool labels_changed = cur->ObjectMeta.Labels != old->ObjectMeta.Labels;
  const auto* cur_ref = GetControllerOf(cur->ObjectMeta);
  const auto* old_ref = GetControllerOf(old->ObjectMeta);
  bool ref_changed = (cur_ref == nullptr) != (old_ref == nullptr) || (cur_ref && *cur_ref != *old_ref);
  if (ref_changed && old_ref) {
    if (auto ds = ResolveControllerRef(old->ObjectMeta.Namespace, *old_ref)) Enqueue(*ds);
  }
  if (cur_ref) {
    auto ds = ResolveControllerRef(cur->ObjectMeta.Namespace, *cur_ref);
    if (!ds) return;
    UNICORV_V(4)("Pod {} updated.", cur->ObjectMeta.Name);
    Enqueue(*ds);
    // Once more when the pod has become available.
    if (became_ready && ds->Spec.MinReadySeconds > 0) {
      // No pod event marks the moment at which a pod has been ready long enough, so a sync is
      // scheduled for it. With MinReadySeconds at 10 it comes after 11 seconds; the extra second
      // keeps it from landing just short of the limit. The sum is done in 64 bits so that the
      // largest 32-bit value does not overflow.
      EnqueueAfter(*ds, std::chrono::seconds(int64_t{ds->Spec.MinReadySeconds} + 1));
    }
    return;
  }
  auto sets = DaemonSetsForPod(*cur);
  if (sets.empty()) return;
  UNICORV_V(4)("Orphan Pod {} updated.", cur->ObjectMeta.Name);
  if (labels_changed || ref_changed) {
    for (const auto& ds : sets) Enqueue(*ds);
  }
}

void DaemonSetsController::DeletePod(const cache::Item& obj) {
  auto pod = ObjectOrTombstone<v1::Pod>(obj, "couldn't get object from tombstone {}",
                                        "tombstone contained object that is not a pod {}");
  if (!pod) return;
  const auto* ref = GetControllerOf(pod->ObjectMeta);
  if (!ref) return;
  auto ds = ResolveControllerRef(pod->ObjectMeta.Namespace, *ref);
  if (!ds) return;
  UNICORV_V(4)("Pod {} deleted.", pod->ObjectMeta.Name);
  // As in AddPod, the expectation is lowered before the key is queued, so that the sync it
  // triggers can act.
  expectations_->DeletionObserved(ds->ObjectMeta.Namespace + "/" + ds->ObjectMeta.Name);
  Enqueue(*ds);
}

void DaemonSetsController::AddNode(const cache::Item& obj) {
  auto node = ObjectOf<v1::Node>(obj);
  if (!node) return;
  auto [sets, err] = inf_.ds_lister.List(machinery::labels::Selector::Everything());
  if (err) {
    UNICORV_V(4)("Error enqueueing daemon sets: {}", err.Text());
    return;
  }
  for (const auto& ds : sets) {
    auto [p, perr] = NodeShouldRunDaemonPod(*node, *ds);
    // A new node has no pods to clear away, so only sets that could place one there are queued. If
    // the check fails for one set, that set is passed over and the others still get their turn.
    if (!perr && p.placeable) Enqueue(*ds);
  }
}

void DaemonSetsController::UpdateNode(const cache::Item& old_obj, const cache::Item& new_obj) {
  auto old = ObjectOf<v1::Node>(old_obj);
  auto cur = ObjectOf<v1::Node>(new_obj);
  if (!old || !cur) return;
  // Node updates arrive often, mostly as heartbeats. Comparing labels, taints and true conditions
  // first avoids running the check for every set each time.
  if (old->ObjectMeta.Labels == cur->ObjectMeta.Labels && old->Spec.Taints == cur->Spec.Taints &&
      NodeInSameCondition(old->Status.Conditions, cur->Status.Conditions)) {
    return;
  }
  auto [sets, err] = inf_.ds_lister.List(machinery::labels::Selector::Everything());
  if (err) {
    UNICORV_V(4)("Error enqueueing daemon sets: {}", err.Text());
    return;
  }
  for (const auto& ds : sets) {
    auto [was, e1] = NodeShouldRunDaemonPod(*old, *ds);
    if (e1) continue;
    auto [now, e2] = NodeShouldRunDaemonPod(*cur, *ds);
    if (e2) continue;
    // The old and new node are both put through the same check, and a set is queued only if the
    // answer changed. If keepable goes from true to false, for example, Manage has pods to remove
    // there; if placeable goes from false to true, it has one to create.
    if (was.placeable != now.placeable || was.keepable != now.keepable) Enqueue(*ds);
  }
}

// --- Running ----------------------------------------------------------------------

std::shared_ptr<StartedWorkers> DaemonSetsController::Start(int workers, std::stop_token stop) {
  auto synced = [](const std::shared_ptr<cache::SharedIndexInformer>& i) {
    return std::function<bool()>([i] { return i->HasSynced(); });
  };
  return StartWorkers({.starting = "Starting daemon sets controller",
                       .shutting = "Shutting down daemon sets controller",
                       .cache = "daemon sets",
                       .workers = workers,
                       .synced = {synced(inf_.pods), synced(inf_.nodes), synced(inf_.revisions), synced(inf_.daemon_sets)},
                       .loops = {{queue_, [this] { return ProcessNextWorkItem(); }}}},
                      stop);
}

void DaemonSetsController::Run(int workers, std::stop_token stop) { Start(workers, stop)->Wait(); }

bool DaemonSetsController::ProcessNextWorkItem() {
  // The namespace is spelled out because the member of the same name would otherwise hide the
  // shared helper.
  return controller::ProcessNextWorkItem(
      *queue_, [this](const std::string& key) { return SyncDaemonSet(key); },
      [](const std::string& key, const Error& err) {
        return SyncFailure(fmt::format("{} failed with : {}", key, err.Text()));
      });
}

// --- Claiming and node sync --------------------------------------------------------

CanAdoptFunc DaemonSetsController::CanAdopt(const extensions::DaemonSet& ds) {
  // Name and uid are captured by value, so the function does not depend on ds still existing when
  // it is called. It reads the set through api_ because the cache may lag behind a deletion. A
  // different uid under the same name means that the set was replaced, and adoption is refused
  // with an error.
  auto fetch = [this, ns = ds.ObjectMeta.Namespace, name = ds.ObjectMeta.Name,
                uid = ds.ObjectMeta.UID]() -> base::Result<metav1::ObjectMeta> {
    auto [fresh, err] = api_->Get(ns, name);
    if (err) return err.ToStatus();
    if (fresh.ObjectMeta.UID != uid) {
      return base::Status(base::Code::kFailedPrecondition,
                          fmt::format("original DaemonSet {}/{} is gone: got uid {}, wanted {}", ns, name,
                                      fresh.ObjectMeta.UID, uid));
    }
    return fresh.ObjectMeta;
  };
  return RecheckDeletionTimestamp(fetch);
}

std::pair<std::vector<PodRef>, Error> DaemonSetsController::GetDaemonPods(const extensions::DaemonSet& ds) {
  // A set without a selector passes null and leaves the outcome to the conversion.
  auto selector = metav1::LabelSelectorAsSelector(ds.Spec.Selector ? &*ds.Spec.Selector : nullptr);
  if (!selector.ok()) return {{}, Error(selector.status())};
  // All pods of the namespace: owned pods that stopped matching are released.
  auto [pods, err] = inf_.pod_lister.Pods(ds.ObjectMeta.Namespace).List(machinery::labels::Selector::Everything());
  if (err) return {{}, err};
  // Claiming is more than a read: it may adopt matching orphans and release owned pods through
  // pod_control_. The manager checks with CanAdopt before adopting.
  PodControllerRefManager manager(pod_control_.get(), {ds.ObjectMeta, ControllerKind()}, *selector, CanAdopt(ds));
  return manager.ClaimPods(pods);
}

std::pair<NodePods, Error> DaemonSetsController::GetNodesToDaemonPods(const extensions::DaemonSet& ds) {
  auto [pods, err] = GetDaemonPods(ds);
  if (err) return {{}, err};
  NodePods out;
  for (const auto& p : pods) {
    // Pods being deleted are left out, so a node whose only pod is terminating looks empty to
    // Manage and may get its replacement at once. An entry is created only together with a pod, so
    // no list in the map is empty.
    if (p->ObjectMeta.DeletionTimestamp) continue;
    out[p->Spec.NodeName].push_back(p);
  }
  return {std::move(out), {}};
}

// Carries out the creations and deletions that Manage decided on, up to kBurstReplicas of each.
// Expectations are set first, then the calls run in parallel, creations before deletions. Names
// beyond the limit are not kept anywhere: a later sync works them out again from the pods then
// present. Errors from single calls do not stop the others and are returned together.
Error DaemonSetsController::SyncNodes(const extensions::DaemonSet& ds, const std::vector<std::string>& pods_to_delete,
                                      const std::vector<std::string>& nodes_needing_pods, const std::string& hash) {
  const std::string key = ds.ObjectMeta.Namespace + "/" + ds.ObjectMeta.Name;
  int creates = std::min<int>(nodes_needing_pods.size(), kBurstReplicas);
  int deletes = std::min<int>(pods_to_delete.size(), kBurstReplicas);
  // Must precede the calls, because the informer can report a new pod before the call that made it
  // returns. The counts are the limited ones: with seven nodes in need and a limit of five,
  // expecting seven would leave two that never arrive.
  if (auto s = expectations_->SetExpectations(key, creates, deletes); !s.ok()) return Error(s);

  base::Mutex mu;
  std::vector<Error> errs;
  // The parallel tasks below share errs, so each append takes the lock.
  auto keep = [&](const Error& e) {
    base::MutexLock l(mu);
    errs.push_back(e);
  };
  UNICORV_V(4)("Nodes needing daemon pods for daemon set {}: [{}], creating {}", ds.ObjectMeta.Name,
               fmt::join(nodes_needing_pods, " "), creates);
  auto tmpl = util::CreatePodTemplate(ds.Spec.Template, ds.Spec.TemplateGeneration, hash);
  extensions::DaemonSet parent_copy = ds;
  parent_copy.TypeMeta.APIVersion = APIVersionOf(ControllerKind());
  parent_copy.TypeMeta.Kind = ControllerKind().Kind;
  auto parent_obj = machinery::runtime::Object::From(parent_copy);
  // Holds pointers to the two locals above, which therefore have to live until both parallel
  // rounds are over. Kind and version are set on the copy, not on the cached set.
  Parent parent{&parent_obj, &parent_copy.ObjectMeta};
  metav1::OwnerReference ref{APIVersionOf(ControllerKind()), ControllerKind().Kind, ds.ObjectMeta.Name,
                             ds.ObjectMeta.UID, true, true};
  client::util::workqueue::Parallelize(creates, creates, [&](int i) {
    Error e = pod_control_->CreatePodsOnNode(nodes_needing_pods[i], ds.ObjectMeta.Namespace, tmpl, parent, &ref);
    if (!e) return;
    UNICORV_V(2)("Failed creation, decrementing expectations for set {}/{}",
                 base::strings::Quote(ds.ObjectMeta.Namespace),
                 base::strings::Quote(ds.ObjectMeta.Name));
    // A failed creation brings no pod event, so the expectation is lowered here by hand. Otherwise
    // the set would look as if it still waited for that pod, and its syncs would do nothing but
    // refresh status.
    expectations_->CreationObserved(key);
    keep(e);
    machinery::util::runtime::HandleError(e.ToStatus());
  });
  UNICORV_V(4)("Pods to delete for daemon set {}: [{}], deleting {}", ds.ObjectMeta.Name,
               fmt::join(pods_to_delete, " "), deletes);
  client::util::workqueue::Parallelize(deletes, deletes, [&](int i) {
    Error e = pod_control_->DeletePod(ds.ObjectMeta.Namespace, pods_to_delete[i], parent);
    if (!e) return;
    UNICORV_V(2)("Failed deletion, decrementing expectations for set {}/{}",
                 base::strings::Quote(ds.ObjectMeta.Namespace),
                 base::strings::Quote(ds.ObjectMeta.Name));
    // Likewise for deletions: a call that failed may never be followed by a delete event.
    expectations_->DeletionObserved(key);
    keep(e);
    machinery::util::runtime::HandleError(e.ToStatus());
  });
  base::MutexLock l(mu);
  return machinery::util::errors::NewAggregate(errs);
}

// --- Sync ---------------------------------------------------------------------------

Error DaemonSetsController::SyncDaemonSet(const std::string& key) {
  FinishedSyncingLog finished("daemon set", key, clock_);

  auto nn = cache::SplitMetaNamespaceKey(key);
  if (!nn.ok()) return Error(nn.status());
  auto [cached, err] = inf_.ds_lister.DaemonSets(nn->ns).Get(nn->name);
  // Tested before the general error, since a missing set is the normal end of its life and not a
  // failure. Clearing its expectations stops a later set of the same name from inheriting them.
  if (machinery::api::errors::IsNotFound(err)) {
    UNICORV_V(3)("daemon set has been deleted {}", key);
    expectations_->DeleteExpectations(key);
    return {};
  }
  if (err) return Errorf(fmt::format("unable to retrieve ds {} from store: {}", key, err.Text()));
  const extensions::DaemonSet& ds = *cached;
  if (ds.Spec.Selector && ds.Spec.Selector->MatchLabels.empty() && ds.Spec.Selector->MatchExpressions.empty()) {
    recorder_->Event(AsObject(ds), "Warning", "SelectingAll",
                     "This daemon set is selecting all pods. A non-empty selector is required.");
    // Ends without an error, so the key is not retried; the user has to change the selector, and
    // that update queues the set again.
    return {};
  }
  auto [cur, old, hist_err] = ConstructHistory(ds);
  if (hist_err) return Errorf("failed to construct revisions of DaemonSet: " + hist_err.Text());
  std::string hash;
  if (cur) {
    // Without a current revision or its label the hash stays empty.
    auto it = cur->ObjectMeta.Labels.find(util::kRevisionHashKey);
    if (it != cur->ObjectMeta.Labels.end()) hash = it->second;
  }
  // A set being deleted must not get new pods. With expectations open, the pod cache may not yet
  // show the last sync's work, and acting on it could create the same pods twice. Status is still
  // kept current in both cases.
  if (ds.ObjectMeta.DeletionTimestamp || !expectations_->SatisfiedExpectations(key)) {
    return UpdateDaemonSetStatus(ds, hash);
  }
  if (Error e = Manage(ds, hash)) return e;
  // Asked again because Manage may just have set new expectations. The rolling update waits for
  // those to settle, so that it does not count pods from a stale cache.
  if (expectations_->SatisfiedExpectations(key) && ds.Spec.UpdateStrategy.Type == "RollingUpdate") {
    if (Error e = RollingUpdate(ds, hash)) return e;
  }
  if (Error e = CleanupHistory(ds, old)) return Errorf("failed to clean up revisions of DaemonSet: " + e.Text());
  return UpdateDaemonSetStatus(ds, hash);
}

// Compares pods with nodes and decides which nodes need a pod and which pods must go, then leaves
// the calls to SyncNodes. Nothing is created or deleted until every node has been looked at.
// Failed pods are only deleted in this pass: their replacement is made by a later sync, once the
// node is empty and its back-off is over.
Error DaemonSetsController::Manage(const extensions::DaemonSet& ds, const std::string& hash) {
  auto [node_pods, err] = GetNodesToDaemonPods(ds);
  if (err) {
    return Errorf(fmt::format("couldn't get node to daemon pod mapping for daemon set {}: {}",
                              base::strings::Quote(ds.ObjectMeta.Name),
                              err.Text()));
  }
  auto [nodes, list_err] = inf_.node_lister.List(machinery::labels::Selector::Everything());
  if (list_err) {
    return Errorf(fmt::format("couldn't get list of nodes when syncing daemon set {}/{}: {}", ds.ObjectMeta.Namespace,
                              ds.ObjectMeta.Name, list_err.Text()));
  }
  failed_pods_backoff_.GC();  // drops nodes quiet for twice the maximum
  std::vector<std::string> needing, to_delete;
  int failed = 0;
  std::optional<base::clock::Duration> retry_after;
  const auto now = clock_->Now();
  for (const auto& node : nodes) {
    const std::string& name = node->ObjectMeta.Name;
    auto [p, perr] = NodeShouldRunDaemonPod(*node, ds);
    // Without a clear answer the node is left as it is: no pod is created there and none is
    // removed.
    if (perr) continue;
    auto it = node_pods.find(name);
    bool has = it != node_pods.end();
    const std::string backoff_key = FailedPodBackoffKey(ds, name);
    // There are three cases: a node that may take a pod and has none gets one; a node that may
    // keep its pods is cleared of failed and surplus ones; any other node loses all it has. A node
    // that is keepable but not placeable thus holds on to a running pod but gets no new one.
    if (p.placeable && !has) {
      // A node whose last pod failed waits out its back-off first.
      if (failed_pods_backoff_.IsInBackOffSinceUpdate(backoff_key, now)) {
        auto wait = failed_pods_backoff_.Get(backoff_key);
        UNICORV_V(4)("Node {} of daemon set {}/{} is in back-off for {}ms after a failed pod", name,
                     ds.ObjectMeta.Namespace, ds.ObjectMeta.Name,
                     std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
        // Only the shortest wait is kept, since one delayed sync looks at all nodes again. Waits
        // of 40 and 10 seconds give a sync after 10, which then schedules the rest of the longer
        // one.
        retry_after = retry_after ? std::min(*retry_after, wait) : wait;
        continue;
      }
      needing.push_back(name);
    } else if (p.keepable) {
      if (!has) continue;
      std::vector<PodRef> running;
      for (const auto& pod : it->second) {
        if (pod->Status.Phase != "Failed") {
          running.push_back(pod);
          continue;
        }
        auto msg = fmt::format("Found failed daemon pod {}/{} on node {}, will try to kill it",
                               pod->ObjectMeta.Namespace, pod->ObjectMeta.Name, name);
        UNICORV_V(2)("{}", msg);
        recorder_->Event(AsObject(ds), "Warning", "FailedDaemonPod", msg);
        to_delete.push_back(pod->ObjectMeta.Name);
        ++failed;
        // Starts or lengthens the wait that the empty-node branch above checks in a later sync, so
        // a pod that keeps failing is not recreated in a tight loop.
        failed_pods_backoff_.Next(backoff_key, now);
      }
      if (running.size() > 1) {
        std::sort(running.begin(), running.end(), ByCreationTimestamp);
        // The oldest running pod stays and the others go: of pods created at 10:00, 10:05 and
        // 10:10, the last two are deleted. Failed pods were left out before, so they cannot take
        // the place of a running one.
        for (size_t i = 1; i < running.size(); ++i) to_delete.push_back(running[i]->ObjectMeta.Name);
      }
    } else if (has) {
      for (const auto& pod : it->second) to_delete.push_back(pod->ObjectMeta.Name);
    }
  }
  // An error leaves at once without the delayed sync below, as the key is then requeued for the
  // error anyway.
  if (Error e = SyncNodes(ds, to_delete, needing, hash)) return e;
  // Come back when the earliest back-off ends; the failure itself is also
  // requeued with the queue's own back-off.
  if (retry_after) EnqueueAfter(ds, *retry_after);
  // Returned as an error even when every deletion worked. SyncDaemonSet then skips the rolling
  // update, the history cleanup and the status for this pass.
  if (failed > 0) {
    return Errorf(fmt::format("deleted {} failed pods of DaemonSet {}/{}", failed, ds.ObjectMeta.Namespace,
                              ds.ObjectMeta.Name));
  }
  return {};
}

// Counts nodes, not pods: a node with two pods adds one to current. On each wanted node only the
// oldest pod is judged for ready, available and updated, as that is the one Manage keeps. Pods on
// nodes that are not wanted count as misscheduled, even if they are allowed to stay.
Error DaemonSetsController::UpdateDaemonSetStatus(const extensions::DaemonSet& ds, const std::string& hash) {
  UNICORV_V(4)("Updating daemon set status");
  auto [node_pods, err] = GetNodesToDaemonPods(ds);
  if (err) {
    return Errorf(fmt::format("couldn't get node to daemon pod mapping for daemon set {}: {}",
                              base::strings::Quote(ds.ObjectMeta.Name),
                              err.Text()));
  }
  auto [nodes, list_err] = inf_.node_lister.List(machinery::labels::Selector::Everything());
  if (list_err) {
    return Errorf(fmt::format("couldn't get list of nodes when updating daemon set {}/{}: {}",
                              ds.ObjectMeta.Namespace, ds.ObjectMeta.Name, list_err.Text()));
  }
  int32_t desired = 0, current = 0, misscheduled = 0, ready = 0, updated = 0, available = 0;
  // Read once, so that all pods are measured against the same moment.
  const auto now = Now();
  for (const auto& node : nodes) {
    auto [p, perr] = NodeShouldRunDaemonPod(*node, ds);
    // Unlike Manage, this gives up on the first failed check, since skipping the node would store
    // totals that are too low.
    if (perr) return perr;
    auto it = node_pods.find(node->ObjectMeta.Name);
    bool scheduled = it != node_pods.end() && !it->second.empty();
    if (p.wanted) {
      ++desired;
      if (!scheduled) continue;
      ++current;
      auto& pods = it->second;
      std::sort(pods.begin(), pods.end(), ByCreationTimestamp);
      const auto& oldest = *pods.front();
      if (api::helper::IsPodReady(oldest)) {
        ++ready;
        // Availability is asked only of ready pods, so available never exceeds ready.
        if (api::helper::IsPodAvailable(oldest, ds.Spec.MinReadySeconds, now)) ++available;
      }
      if (util::IsPodUpdated(ds.Spec.TemplateGeneration, oldest, hash)) ++updated;
    } else if (scheduled) {
      ++misscheduled;
    }
  }
  // Unavailable is derived, so wanted nodes without a pod are part of it: with 5 desired, 4
  // current and 3 available it is 2.
  return StoreDaemonSetStatus(ds, {desired, current, misscheduled, ready, updated, available, desired - available});
}

Error DaemonSetsController::StoreDaemonSetStatus(const extensions::DaemonSet& ds, const StatusCounters& n) {
  const auto& st = ds.Status;
  // Skipping an unchanged status matters beyond saving a call: a write would come back as an
  // update event, queue the set and lead to the next write. The generation is compared too,
  // because a spec change has to be acknowledged even if no counter moved.
  if (st.DesiredNumberScheduled == n.desired && st.CurrentNumberScheduled == n.current &&
      st.NumberMisscheduled == n.misscheduled && st.NumberReady == n.ready && st.UpdatedNumberScheduled == n.updated &&
      st.NumberAvailable == n.available && st.NumberUnavailable == n.unavailable &&
      st.ObservedGeneration >= ds.ObjectMeta.Generation) {
    return {};
  }
  extensions::DaemonSet copy = ds;
  // Taken from the same set the counters were computed for, so a spec change made in the meantime
  // still shows as not yet observed.
  copy.Status.ObservedGeneration = ds.ObjectMeta.Generation;
  copy.Status.DesiredNumberScheduled = n.desired;
  copy.Status.CurrentNumberScheduled = n.current;
  copy.Status.NumberMisscheduled = n.misscheduled;
  copy.Status.NumberReady = n.ready;
  copy.Status.UpdatedNumberScheduled = n.updated;
  copy.Status.NumberAvailable = n.available;
  copy.Status.NumberUnavailable = n.unavailable;
  auto [stored, update_err] = api_->UpdateStatus(copy);
  if (!update_err) return {};
  // No second try here: the requeue retries with back-off.
  auto [fresh, get_err] = api_->Get(ds.ObjectMeta.Namespace, ds.ObjectMeta.Name);
  // If the set cannot be read either, that error is reported in place of the update's, as it says
  // more about the cause, for instance that the set is gone.
  Error e = get_err ? get_err : update_err;
  return Errorf(fmt::format("error storing status for daemon set {}/{}: {}", ds.ObjectMeta.Namespace,
                            ds.ObjectMeta.Name, e.Text()));
}

std::shared_ptr<DaemonSetsController> NewDaemonSetsController(client::informers::SharedInformerFactory& factory,
                                                              std::shared_ptr<client::corvane::Clientset> client,
                                                              Options options) {
  auto ds = factory.Extensions().V1beta1().DaemonSets();
  auto rev = factory.Apps().V1beta1().ControllerRevisions();
  auto pods = factory.Core().V1().Pods();
  auto nodes = factory.Core().V1().Nodes();
  // Filled by position, four informers and then four listers, each in the order sets, revisions,
  // pods, nodes. Both halves come from the same factory objects, so the listers read the caches
  // whose events reach the handlers.
  DaemonSetsController::Informers inf{ds.Informer(), rev.Informer(), pods.Informer(), nodes.Informer(),
                                      ds.Lister(),   rev.Lister(),   pods.Lister(),   nodes.Lister()};
  return DaemonSetsController::New(std::move(inf), std::move(client), std::move(options));
}

}  // namespace unicorv::pkg::controller::daemon
