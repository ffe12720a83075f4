/*
 * Watches stateful sets and pods and turns their events into set keys on a queue, from which
 * workers take one key at a time and bring that set's pods in line with its spec. Sync first
 * adopts stray revisions and claims pods, then UpdateStatefulSet picks the current and update
 * revisions, lets Reconcile create, fix or delete pods, writes the status and trims old revisions.
 * Objects are read from the informers' cache, with live reads where ownership is at stake. A sync
 * may stop at the first pod it has to act on or wait for and relies on later events to go on.
 */
#include "pkg/controller/statefulset/stateful_set.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/stop.h"
#include "client/listers/lister.h"
#include "client/util/workqueue/rate_limiter.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/helpers.h"
#include "machinery/reflect/print.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/client/retry/retry.h"
#include "pkg/controller/controller_ref_manager.h"
#include "pkg/controller/worker_runner.h"
#include "pkg/controller/event_items.h"

namespace unicorv::pkg::controller::statefulset {

namespace {

// The most pods a sync creates in parallel, as the replica set controller's
// burst.
constexpr int kBurstPods = 500;

namespace workqueue = ::unicorv::client::util::workqueue;
namespace apierrors = ::unicorv::machinery::api::errors;
// Owner references are matched against this kind, and adopted revisions, claimed pods and events
// carry it.
const GroupVersionKind kKind{"apps", "v1beta1", "StatefulSet"};

// The same "namespace/name" form that Sync splits again, so keys added here and keys from Enqueue
// for one set are equal.
std::string KeyOf(const metav1::ObjectMeta& m) { return m.Namespace + "/" + m.Name; }

// The default StatefulSetClient, used when the options bring none. Calls that write pods and
// claims keep just the error; the set calls also hand back the object, because FreshSet needs its
// metadata.
class RealClient final : public StatefulSetClient {
 public:
  explicit RealClient(std::shared_ptr<::unicorv::client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  Error CreatePod(const v1::Pod& pod) override { return cs_->CoreV1()->Pods(pod.ObjectMeta.Namespace).Create(pod).second; }
  Error UpdatePod(const v1::Pod& pod) override { return cs_->CoreV1()->Pods(pod.ObjectMeta.Namespace).Update(pod).second; }
  Error DeletePod(const std::string& ns, const std::string& name) override {
    return cs_->CoreV1()->Pods(ns).Delete(name, nullptr);
  }
  Error CreateClaim(const v1::PersistentVolumeClaim& c) override {
    return cs_->CoreV1()->PersistentVolumeClaims(c.ObjectMeta.Namespace).Create(c).second;
  }
  std::pair<apps::StatefulSet, Error> GetSet(const std::string& ns, const std::string& name) override {
    return cs_->AppsV1beta1()->StatefulSets(ns).Get(name, {});
  }
  std::pair<apps::StatefulSet, Error> UpdateSetStatus(const apps::StatefulSet& set) override {
    return cs_->AppsV1beta1()->StatefulSets(set.ObjectMeta.Namespace).UpdateStatus(set);
  }

 private:
  std::shared_ptr<::unicorv::client::corvane::Clientset> cs_;
};

// Makes an event reason's suffix from a verb: "create" gives "Create", as in "SuccessfulCreate".
// The cast to unsigned char is needed because toupper is undefined for negative char values.
std::string Title(const std::string& verb) {
  std::string t = verb;
  if (!t.empty()) t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
  return t;
}

// Object metadata for the verbose log, with its field names.
std::string MetaText(const metav1::ObjectMeta& m) { return machinery::reflect::FieldsText(m); }

}  // namespace

// Builds the listers and clients but registers no handlers, since those need a weak pointer to the
// finished object; NewStatefulSetController adds them. After the first initializer the client
// parameter has been moved from, so everything later must use client_.
StatefulSetController::StatefulSetController(::unicorv::client::informers::SharedInformerFactory& factory,
                                             std::shared_ptr<::unicorv::client::corvane::Clientset> client, Options options)
    : client_(std::move(client)),
      pod_lister_(factory.Core().V1().Pods().Lister()),
      set_lister_(factory.Apps().V1beta1().StatefulSets().Lister()),
      claim_lister_(factory.Core().V1().PersistentVolumeClaims().Lister()),
      history_(options.revisions ? options.revisions : history::NewRevisionClient(client_),
               factory.Apps().V1beta1().ControllerRevisions().Lister()),
      queue_(workqueue::NewNamedRateLimitingQueue(workqueue::DefaultControllerRateLimiter(), "statefulset")) {
  // The event recording is made when either the recorder or the pod control is missing, because
  // the default pod control takes its recorder from events_ even if the options supply one for the
  // controller itself.
  if (!options.recorder || !options.pod_control) events_ = ::unicorv::client::corvane::events::NewEventRecording(client_, "statefulset");
  recorder_ = options.recorder ? std::move(options.recorder) : events_.recorder;
  pod_control_ = options.pod_control ? std::move(options.pod_control)
                                     : std::make_shared<RealPodControl>(client_, events_.recorder);
  api_ = options.api ? std::move(options.api) : std::make_shared<RealClient>(client_);
  for (auto inf : {factory.Core().V1().Pods().Informer(), factory.Apps().V1beta1().StatefulSets().Informer(),
                   factory.Core().V1().PersistentVolumeClaims().Informer()}) {
    // Start hands these checks to the workers as the caches to be synced. The informer is captured
    // by value, so the check does not refer to the loop variable.
    synced_.push_back([inf] { return inf->HasSynced(); });
  }
  (void)factory.Apps().V1beta1().ControllerRevisions().Informer();  // its lister is read
}

// The broadcaster exists only if the constructor had to make the event recording, hence the null
// check.
StatefulSetController::~StatefulSetController() {
  queue_->ShutDown();
  if (events_.broadcaster) events_.broadcaster->Shutdown();
}

// Creates the controller and hooks it to the informers. The handlers hold a weak pointer, so an
// informer does not keep the controller alive, and an event that comes after its destruction does
// nothing.
std::shared_ptr<StatefulSetController> NewStatefulSetController(::unicorv::client::informers::SharedInformerFactory& factory,
                                                                std::shared_ptr<::unicorv::client::corvane::Clientset> client,
                                                                Options options) {
  auto c = std::make_shared<StatefulSetController>(factory, std::move(client), std::move(options));
  std::weak_ptr<StatefulSetController> weak = c;
  // Wraps a member function as a handler. The locked pointer keeps the controller alive for the
  // length of the call.
  auto with = [weak](auto f) {
    return [weak, f](auto&&... args) {
      if (auto self = weak.lock()) ((*self).*f)(args...);
    };
  };
  auto sets = std::make_shared<cache::ResourceEventHandlerFuncs>();
  sets->AddFunc = with(&StatefulSetController::Enqueue);
  sets->UpdateFunc = [weak](const cache::Item& o, const cache::Item& n) {
    auto self = weak.lock();
    if (!self) return;
    auto old_set = ObjectOf<apps::StatefulSet>(o);
    auto cur_set = ObjectOf<apps::StatefulSet>(n);
    // The comparison serves the log alone. The set is queued below on every update, so the 30
    // second resync also brings back sets that have not changed.
    if (old_set && cur_set && old_set->Status.Replicas != cur_set->Status.Replicas) {
      UNICORV_V(4)("Observed updated replica count for StatefulSet: {}, {}->{}", cur_set->ObjectMeta.Name,
                   old_set->Status.Replicas, cur_set->Status.Replicas);
    }
    self->Enqueue(n);
  };
  sets->DeleteFunc = with(&StatefulSetController::Enqueue);
  factory.Apps().V1beta1().StatefulSets().Informer()->AddEventHandlerWithResyncPeriod(sets, std::chrono::seconds(30));
  auto pods = std::make_shared<cache::ResourceEventHandlerFuncs>();
  pods->AddFunc = with(&StatefulSetController::AddPod);
  pods->UpdateFunc = with(&StatefulSetController::UpdatePod);
  pods->DeleteFunc = with(&StatefulSetController::DeletePod);
  factory.Core().V1().Pods().Informer()->AddEventHandler(pods);
  return c;
}

// Serves as the add and delete handler of sets, and the update handler calls it too, so the key
// function has to be the one that copes with deletions. An object without a key is reported and
// dropped.
void StatefulSetController::Enqueue(const cache::Item& obj) {
  auto key = cache::DeletionHandlingMetaNamespaceKeyFunc(obj);
  if (!key.ok()) {
    HandleError(fmt::format("Cound't get key for object {}: {}", obj.Describe(true), key.status().message()));
    return;
  }
  queue_->Add(*key);
}

// Finds the set that an owner reference points to, or null. Comparing the UID matters because a
// set may be deleted and made again under the same name; pods of the earlier one must not wake the
// later one.
std::shared_ptr<const apps::StatefulSet> StatefulSetController::ResolveControllerRef(
    const std::string& ns, const metav1::OwnerReference& ref) {
  if (ref.Kind != kKind.Kind) return nullptr;
  auto [set, err] = set_lister_.StatefulSets(ns).Get(ref.Name);
  if (err || !set || set->ObjectMeta.UID != ref.UID) return nullptr;
  return set;
}

// Finds the sets whose selectors match a pod without an owner. More than one match is reported as
// a user error, yet all of them are returned, and so all get queued. A lister error gives an empty
// list.
std::vector<std::shared_ptr<const apps::StatefulSet>> StatefulSetController::GetStatefulSetsForPod(const v1::Pod& pod) {
  auto [sets, err] = set_lister_.GetPodStatefulSets(pod);
  if (err) return {};
  if (sets.size() > 1) {
    HandleError(fmt::format("user error: more than one StatefulSet is selecting pods with labels: {}",
                            machinery::labels::MapText(pod.ObjectMeta.Labels)));
  }
  return sets;
}

// Wakes each set that might adopt an orphan pod; the sync decides which one claims it. A null
// `old` means there is no earlier state, and it affects just the log text.
void StatefulSetController::EnqueueSetsSelecting(const v1::Pod& pod, const char* what,
                                                 const metav1::ObjectMeta* old) {
  auto sets = GetStatefulSetsForPod(pod);
  if (!sets.empty() && old == nullptr) {
    UNICORV_V(4)("Orphan Pod {} {}, labels: {}", pod.ObjectMeta.Name, what,
                 machinery::labels::MapText(pod.ObjectMeta.Labels));
  } else if (!sets.empty()) {
    UNICORV_V(4)("Orphan Pod {} {}, objectMeta {} -> {}.", pod.ObjectMeta.Name, what, MetaText(*old),
                 MetaText(pod.ObjectMeta));
  }
  for (const auto& s : sets) queue_->Add(KeyOf(s->ObjectMeta));
}

void StatefulSetController::AddPod(const cache::Item& obj) {
  auto pod = ObjectOf<v1::Pod>(obj);
  if (!pod) return;
  // A pod can first be seen when it is already being deleted, for example after a controller
  // restart, so it is handled as a deletion.
  if (pod->ObjectMeta.DeletionTimestamp) return DeletePod(obj);
  if (const auto* ref = GetControllerOf(pod->ObjectMeta)) {
    if (auto set = ResolveControllerRef(pod->ObjectMeta.Namespace, *ref)) {
      UNICORV_V(4)("Pod {} created, labels: {}", pod->ObjectMeta.Name,
                   machinery::labels::MapText(pod->ObjectMeta.Labels));
      queue_->Add(KeyOf(set->ObjectMeta));
    }
    // A pod with a controller is left to that controller, even when the reference leads to no
    // known set. It must not be offered to other sets as an orphan.
    return;
  }
  EnqueueSetsSelecting(*pod, "created", nullptr);
}

// Wakes the sets touched by a pod change: the former owner if the reference changed, then the
// present owner, or, for an orphan, the sets selecting it.
void StatefulSetController::UpdatePod(const cache::Item& old_obj, const cache::Item& new_obj) {
  auto cur = ObjectOf<v1::Pod>(new_obj);
  auto old = ObjectOf<v1::Pod>(old_obj);
  // Equal resource versions mean a resync and not a change, so there is nothing to queue.
  if (!cur || !old || cur->ObjectMeta.ResourceVersion == old->ObjectMeta.ResourceVersion) return;
  bool labels_changed = cur->ObjectMeta.Labels != old->ObjectMeta.Labels;
  const auto* cur_ref = GetControllerOf(cur->ObjectMeta);
  const auto* old_ref = GetControllerOf(old->ObjectMeta);
  // True when one side has a controller and the other does not, or when both have one and they
  // differ. With neither, the first half is false and the null check on cur_ref stops the second
  // from dereferencing it.
  bool ref_changed = (cur_ref == nullptr) != (old_ref == nullptr) || (cur_ref && *cur_ref != *old_ref);
  if (ref_changed && old_ref) {
    // The former owner has lost a pod and may need to replace it. The present owner's events would
    // not wake it.
    if (auto s = ResolveControllerRef(old->ObjectMeta.Namespace, *old_ref)) queue_->Add(KeyOf(s->ObjectMeta));
  }
  if (cur_ref) {
    if (auto s = ResolveControllerRef(cur->ObjectMeta.Namespace, *cur_ref)) {
      UNICORV_V(4)("Pod {} updated, objectMeta {} -> {}.", cur->ObjectMeta.Name, MetaText(old->ObjectMeta),
                   MetaText(cur->ObjectMeta));
      queue_->Add(KeyOf(s->ObjectMeta));
    }
    return;
  }
  // An orphan whose labels and owner are unchanged matches the same sets as before, so a mere
  // status update wakes none.
  if (labels_changed || ref_changed) EnqueueSetsSelecting(*cur, "updated", &old->ObjectMeta);
}

// Accepts the pod itself or a tombstone holding its last known state. The deletion of an orphan
// wakes no set, as no set had claimed it.
void StatefulSetController::DeletePod(const cache::Item& obj) {
  auto pod = ObjectOrTombstone<v1::Pod>(obj, "couldn't get object from tombstone {:+}",
                                        "tombstone contained object that is not a pod {:+}");
  if (!pod) return;
  const auto* ref = GetControllerOf(pod->ObjectMeta);
  if (!ref) return;
  if (auto set = ResolveControllerRef(pod->ObjectMeta.Namespace, *ref)) {
    UNICORV_V(4)("Pod {}/{} deleted through {}.", pod->ObjectMeta.Namespace, pod->ObjectMeta.Name,
                 machinery::util::runtime::GetCaller());
    queue_->Add(KeyOf(set->ObjectMeta));
  }
}

// Starts the workers and returns a handle to them. The loop captures `this` as a raw pointer, so
// the controller must outlive the workers.
std::shared_ptr<StartedWorkers> StatefulSetController::Start(int workers, std::stop_token stop) {
  return StartWorkers({.starting = "Starting stateful set controller",
                       .shutting = "Shutting down statefulset controller",
                       .cache = "stateful set",
                       .workers = workers,
                       .synced = synced_,
                       .loops = {{queue_, [this] { return ProcessNextWorkItem(); }}}},
                      stop);
}

void StatefulSetController::Run(int workers, std::stop_token stop) { Start(workers, stop)->Wait(); }

// Takes one key from the queue and syncs it. An error returned by Sync leads to a requeue, which
// is why Sync returns an empty error where trying again would not help.
bool StatefulSetController::ProcessNextWorkItem() {
  return controller::ProcessNextWorkItem(
      *queue_, [this](const std::string& key) { return Sync(key); },
      [](const std::string& key, const Error& err) {
        return SyncFailure(fmt::format("Error syncing StatefulSet {}, requeuing: {}", key, err.Text()));
      });
}

// Runs one pass for a set key. Revisions are adopted and pods claimed before any pod is changed,
// so the later steps work on what the set owns.
Error StatefulSetController::Sync(const std::string& key) {
  FinishedSyncingLog finished("statefulset", key);

  auto nn = cache::SplitMetaNamespaceKey(key);
  if (!nn.ok()) return Error(nn.status());
  auto [set, err] = set_lister_.StatefulSets(nn->ns).Get(nn->name);
  // The set is gone from the cache, so there is nothing left to do here. Returning the error would
  // requeue the key for no gain.
  if (apierrors::IsNotFound(err)) {
    base::LogInfo("StatefulSet has been deleted {}", key);
    return {};
  }
  if (err) {
    HandleError(fmt::format("unable to retrieve StatefulSet {} from store: {}", key, err.Text()));
    return err;
  }
  auto selector = metav1::LabelSelectorAsSelector(set->Spec.Selector ? &*set->Spec.Selector : nullptr);
  if (!selector.ok()) {
    HandleError(fmt::format("error converting StatefulSet {} selector: {}", key, selector.status().message()));
    // A selector that cannot be converted stays so until the spec is edited, and that edit queues
    // the set again. The error is therefore reported but not returned.
    return {};
  }
  if (Error e = AdoptOrphanRevisions(*set)) return e;
  auto [pods, cerr] = GetPodsForStatefulSet(*set, *selector);
  if (cerr) return cerr;
  return SyncStatefulSet(*set, pods);
}

// Returns a function that reads the set live, through api_ and not the lister, and fails if the
// UID differs. Callers use it before taking ownership, since a cached set may already have been
// replaced by another of the same name. Namespace, name and UID are copied, so the function does
// not depend on the set's lifetime; it does depend on the controller's.
std::function<base::Result<metav1::ObjectMeta>()> StatefulSetController::FreshSet(const apps::StatefulSet& set) {
  return [this, ns = set.ObjectMeta.Namespace, name = set.ObjectMeta.Name,
          uid = set.ObjectMeta.UID]() -> base::Result<metav1::ObjectMeta> {
    auto [fresh, err] = api_->GetSet(ns, name);
    if (err) return err.ToStatus();
    if (fresh.ObjectMeta.UID != uid) {
      return base::Status(base::Code::kFailedPrecondition,
                          fmt::format("original StatefulSet {}/{} is gone: got uid {}, wanted {}", ns, name,
                                      fresh.ObjectMeta.UID, uid));
    }
    return fresh.ObjectMeta;
  };
}

// Takes over matching revisions that have no controller. The live read is made only if there is
// such a revision, which spares the usual sync an API call. The first failure ends the pass, and
// adopted revisions are skipped next time.
Error StatefulSetController::AdoptOrphanRevisions(const apps::StatefulSet& set) {
  auto [revisions, lerr] = ListRevisions(set);
  if (lerr) return lerr;
  bool orphans = std::any_of(revisions.begin(), revisions.end(),
                             [](const auto& r) { return GetControllerOf(r->ObjectMeta) == nullptr; });
  if (!orphans) return {};
  // Adopt only while the stored set is still the one the cache shows.
  auto fresh = FreshSet(set)();
  if (!fresh.ok()) return Error(fresh.status());
  for (const auto& r : revisions) {
    if (GetControllerOf(r->ObjectMeta)) continue;
    if (auto [adopted, aerr] = history_.AdoptControllerRevision(set.ObjectMeta, kKind, *r); aerr) return aerr;
  }
  return {};
}

std::pair<std::vector<PodRef>, Error> StatefulSetController::GetPodsForStatefulSet(
    const apps::StatefulSet& set, const machinery::labels::Selector& selector) {
  // All pods of the namespace: owned ones that stopped matching are released.
  auto [all, perr] = pod_lister_.Pods(set.ObjectMeta.Namespace).List(machinery::labels::Selector::Everything());
  if (perr) return {{}, perr};
  PodControllerRefManager manager(pod_control_.get(), {set.ObjectMeta, kKind}, selector,
                                  RecheckDeletionTimestamp(FreshSet(set)));
  // The filter keeps a set from claiming pods that match its selector but are not its members by
  // name.
  return manager.ClaimPods(all, {[&set](const v1::Pod& p) { return IsMemberOf(set, p); }});
}

Error StatefulSetController::SyncStatefulSet(const apps::StatefulSet& set, const std::vector<PodRef>& pods) {
  const auto& meta = set.ObjectMeta;
  UNICORV_V(4)("Syncing StatefulSet {}/{} with {} pods", meta.Namespace, meta.Name, pods.size());
  if (Error uerr = UpdateStatefulSet(set, pods)) return uerr;
  UNICORV_V(4)("Successfully synced StatefulSet {}/{} successful", meta.Namespace, meta.Name);
  return {};
}

// Lists from the set's own selector, so a revision whose labels stop matching is not seen here.
std::pair<std::vector<history::RevisionRef>, Error> StatefulSetController::ListRevisions(const apps::StatefulSet& set) {
  auto selector = metav1::LabelSelectorAsSelector(set.Spec.Selector ? &*set.Spec.Selector : nullptr);
  if (!selector.ok()) return {{}, Error(selector.status())};
  return history_.ListControllerRevisions(set.ObjectMeta, *selector);
}

// The order of steps counts. Reconcile needs both revisions, the status is written from what
// Reconcile did, and history is trimmed last, when it is known which revisions are in use. If
// Reconcile fails, the partial status is dropped and the next sync counts afresh.
Error StatefulSetController::UpdateStatefulSet(const apps::StatefulSet& set, const std::vector<PodRef>& pods) {
  auto [revisions, lerr] = ListRevisions(set);
  if (lerr) return lerr;
  history::SortControllerRevisions(&revisions);
  auto [revs, rerr] = GetRevisions(set, revisions);
  if (rerr) return rerr;
  auto [status, uerr] = Reconcile(set, revs, pods);
  if (uerr) return uerr;
  if (Error e = WriteStatus(set, status)) return e;
  // As written: a finished rolling update has moved the current revision.
  const auto& meta = set.ObjectMeta;
  UNICORV_V(4)("StatefulSet {}/{} pod status replicas={} ready={} current={} updated={}", meta.Namespace, meta.Name,
               status.Replicas, status.ReadyReplicas, status.CurrentReplicas, status.UpdatedReplicas);
  UNICORV_V(4)("StatefulSet {}/{} revisions current={} update={}", meta.Namespace, meta.Name, status.CurrentRevision,
               status.UpdateRevision);
  return TruncateHistory(set, pods, revisions, revs);
}

// Finds or makes the revision for the set's present template, then the one that the status names
// as current. With revisions 1, 2 and 3, a template equal to 3 reuses it, a template equal to 1 (a
// rollback) has that revision renumbered to 4, and a new template creates 4.
std::pair<StatefulSetController::Revisions, Error> StatefulSetController::GetRevisions(
    const apps::StatefulSet& set, std::vector<history::RevisionRef> revisions) {
  history::SortControllerRevisions(&revisions);
  // Relies on the ascending sort: the last element has the highest number. The first revision of a
  // set is 1.
  int64_t next = revisions.empty() ? 1 : revisions.back()->Revision + 1;
  auto candidate = NewRevision(set, next);
  if (!candidate.ok()) return {{}, Error(candidate.status())};
  auto equal = history::FindEqualRevisions(revisions, *candidate);
  Revisions out;
  if (!equal.empty() && history::EqualRevision(revisions.back().get(), equal.back().get())) {
    out.update = revisions.back();
  } else if (!equal.empty()) {
    auto [updated, err] = history_.UpdateControllerRevision(*equal.back(), next);
    if (err) return {{}, err};
    out.update = std::make_shared<const history::Revision>(std::move(updated));
  } else {
    auto [created, err] = history_.CreateControllerRevision(set.ObjectMeta, *candidate);
    if (err) return {{}, err};
    out.update = std::make_shared<const history::Revision>(std::move(created));
  }
  for (const auto& r : revisions) {
    if (r->ObjectMeta.Name == set.Status.CurrentRevision) out.current = r;
  }
  // A new set has no current revision in its status, and a named one may no longer be in the list.
  // Using the update revision for both means there is no rolling update to carry out.
  if (!out.current) out.current = out.update;
  return {out, {}};
}

// Takes the set's pods towards the spec in three stages: ordinals below the replica count going
// up, surplus pods going down, then pods of an old revision going down. Unless the policy is
// "Parallel", a stage returns as soon as it has created or deleted a pod or must wait for one, so
// a later stage runs only when the earlier ones have nothing left to do. The returned status
// includes the changes made so far.
std::pair<apps::StatefulSetStatus, Error> StatefulSetController::Reconcile(const apps::StatefulSet& set,
                                                                           const Revisions& revs,
                                                                           const std::vector<PodRef>& pods) {
  // Both are copies of the set that differ from it in the template alone, so a pod made from
  // either has the same identity and claims.
  auto current_set = ApplyRevision(set, *revs.current);
  if (!current_set.ok()) return {{}, Error(current_set.status())};
  auto update_set = ApplyRevision(set, *revs.update);
  if (!update_set.ok()) return {{}, Error(update_set.status())};
  const std::string& cur_name = revs.current->ObjectMeta.Name;
  const std::string& upd_name = revs.update->ObjectMeta.Name;
  const std::string& ns = set.ObjectMeta.Namespace;
  const std::string& name = set.ObjectMeta.Name;

  apps::StatefulSetStatus status;
  status.ObservedGeneration = set.ObjectMeta.Generation;
  status.CurrentRevision = cur_name;
  status.UpdateRevision = upd_name;
  // Each pod counts in the revision it carries; a pod of neither revision
  // counts in neither.
  auto count = [&](const v1::Pod& p, int delta) {
    const std::string rev = RevisionOf(p);
    // When both revisions are the same, pods count as current and the updated count stays 0. The
    // current one must therefore be tested first.
    if (rev == cur_name) {
      status.CurrentReplicas += delta;
    } else if (rev == upd_name) {
      status.UpdatedReplicas += delta;
    }
  };
  // An unset count means 1, and a negative one is treated as 0.
  const int replicas = std::max(0, set.Spec.Replicas.value_or(1));
  // The pods of ordinals below `replicas`: those that exist, and fresh ones
  // made as a sync comes to their ordinals. A count takes up to 2^31 - 1, so
  // no slot is made for an ordinal the sync never reaches.
  std::map<int, v1::Pod> slots;
  std::vector<v1::Pod> condemned;
  for (const auto& p : pods) {
    ++status.Replicas;
    if (IsRunningAndReady(*p)) ++status.ReadyReplicas;
    // A terminating pod still counts in Replicas but no longer in a revision.
    if (!p->Status.Phase.empty() && !p->ObjectMeta.DeletionTimestamp) count(*p, 1);
    int ord = GetOrdinal(*p);
    // Sorts by ordinal. With 3 replicas, pods 0 to 2 fill slots and pod 3 onwards is condemned. A
    // name that yields -1 goes to neither, so such a pod is counted but not acted on.
    if (ord >= 0 && ord < replicas) {
      slots[ord] = *p;
    } else if (ord >= replicas) {
      condemned.push_back(*p);
    }
  }
  // Returns the pod of an ordinal, making one in memory if there is none. The pointers stay valid
  // while more slots are added, because std::map does not move its elements.
  auto slot = [&](int ord) -> base::Result<v1::Pod*> {
    if (auto it = slots.find(ord); it != slots.end()) return &it->second;
    auto p = NewVersionedStatefulSetPod(*current_set, *update_set, cur_name, upd_name, ord);
    if (!p.ok()) return p.status();
    return &slots.emplace(ord, std::move(*p)).first->second;
  };
  // A missing ordinal's fresh pod is unhealthy: the lowest one stands for
  // them all.
  int missing = 0;
  while (missing < replicas && slots.count(missing)) ++missing;
  if (missing < replicas) {
    // Called for its effect on slots. It also ensures that first_unhealthy is set below when
    // ordinals are missing.
    if (auto p = slot(missing); !p.ok()) return {status, Error(p.status())};
  }
  std::sort(condemned.begin(), condemned.end(),
            [](const v1::Pod& a, const v1::Pod& b) { return GetOrdinal(a) < GetOrdinal(b); });
  const v1::Pod* first_unhealthy = nullptr;
  // Starts with the missing ordinals that have no slot; scan adds the rest. With 5 replicas and
  // pods 0, 1 and 3, a fresh pod 2 makes four slots, so this starts at 1 for ordinal 4 and scan
  // then counts pod 2, giving 2.
  int64_t unhealthy = replicas - static_cast<int64_t>(slots.size());
  int lowest = INT_MAX;
  // Counts unhealthy pods and remembers the one with the lowest ordinal. The pointer refers into
  // slots or condemned, so condemned must not be changed after this.
  auto scan = [&](const v1::Pod& p) {
    if (IsHealthy(p)) return;
    ++unhealthy;
    if (GetOrdinal(p) < lowest) {
      lowest = GetOrdinal(p);
      first_unhealthy = &p;
    }
  };
  for (const auto& [ord, p] : slots) scan(p);
  for (const auto& p : condemned) scan(p);
  if (unhealthy > 0) {
    UNICORV_V(4)("StatefulSet {}/{} has {} unhealthy Pods starting with {}", ns, name, unhealthy,
                 first_unhealthy->ObjectMeta.Name);
  }
  // A set that is being deleted gets its status counted, but its pods are left alone.
  if (set.ObjectMeta.DeletionTimestamp) return {status, {}};
  const bool parallel = set.Spec.PodManagementPolicy == "Parallel";

  int created = 0;
  // Walks the ordinals upwards, so that in ordered mode pod N is created only once all pods below
  // it are running and ready. With 1200 pods missing, an ordered sync returns after the first
  // creation and a parallel one after the 500th.
  for (int ord = 0; ord < replicas; ++ord) {
    auto got = slot(ord);
    if (!got.ok()) return {status, Error(got.status())};
    v1::Pod& pod = **got;
    // A failed pod is deleted and its slot refilled with a fresh one, whose empty phase leads
    // straight into the creation below. If the old pod still holds the name, that creation fails
    // with "already exists" and the sync is tried again.
    if (pod.Status.Phase == "Failed") {
      UNICORV_V(4)("StatefulSet {}/{} is recreating failed Pod {}", ns, name, pod.ObjectMeta.Name);
      if (Error e = DeleteStatefulPod(set, pod)) return {status, e};
      count(pod, -1);
      --status.Replicas;
      auto p = NewVersionedStatefulSetPod(*current_set, *update_set, cur_name, upd_name, ord);
      if (!p.ok()) return {status, Error(p.status())};
      pod = std::move(*p);
    }
    // An empty phase marks a pod that has not been created yet, as are those made by slot.
    if (pod.Status.Phase.empty()) {
      if (Error e = CreateStatefulPod(set, pod)) return {status, e};
      ++status.Replicas;
      count(pod, 1);
      // In parallel a sync creates a burst; the pods' events bring the set
      // back for the rest.
      if (!parallel || ++created == kBurstPods) return {status, {}};
      continue;
    }
    if (pod.ObjectMeta.DeletionTimestamp && !parallel) {
      UNICORV_V(4)("StatefulSet {}/{} is waiting for Pod {} to Terminate", ns, name, pod.ObjectMeta.Name);
      return {status, {}};
    }
    if (!IsRunningAndReady(pod) && !parallel) {
      UNICORV_V(4)("StatefulSet {}/{} is waiting for Pod {} to be Running and Ready", ns, name, pod.ObjectMeta.Name);
      return {status, {}};
    }
    // Reached by pods that exist and, in ordered mode, are ready. Names, labels or volumes that
    // have drifted are repaired in place and do not end the sync.
    if (IdentityMatches(set, pod) && StorageMatches(set, pod)) continue;
    if (Error e = UpdateStatefulPod(*update_set, pod)) return {status, e};
  }

  // Removes surplus pods from the highest ordinal down, hence the reverse walk over the ascending
  // list. Ordered mode deletes one for each sync and waits for it to go.
  for (auto it = condemned.rbegin(); it != condemned.rend(); ++it) {
    const v1::Pod& pod = *it;
    if (pod.ObjectMeta.DeletionTimestamp) {
      UNICORV_V(4)("StatefulSet {}/{} is waiting for Pod {} to Terminate prior to scale down", ns, name,
                   pod.ObjectMeta.Name);
      if (!parallel) return {status, {}};
      continue;
    }
    // Holds back the deletion of an unready pod while a lower one is unhealthy. If surplus pods 3
    // and 4 are both unready, pod 4 waits for 3; if 4 alone is unhealthy, it is itself
    // first_unhealthy and is deleted, as waiting for it could block the scale down for good.
    if (!IsRunningAndReady(pod) && !parallel && first_unhealthy &&
        first_unhealthy->ObjectMeta.Name != pod.ObjectMeta.Name) {
      UNICORV_V(4)("StatefulSet {}/{} is waiting for Pod {} to be Running and Ready prior to scale down", ns, name,
                   first_unhealthy->ObjectMeta.Name);
      return {status, {}};
    }
    UNICORV_V(4)("StatefulSet {}/{} terminating Pod {} for scale dowm", ns, name, pod.ObjectMeta.Name);
    if (Error e = DeleteStatefulPod(set, pod)) return {status, e};
    // Just the revision count drops. The pod exists until it has terminated, so Replicas keeps it,
    // in line with the count at the top.
    count(pod, -1);
    if (!parallel) return {status, {}};
  }

  // With this strategy a pod moves to a new revision only after something else has deleted it.
  if (set.Spec.UpdateStrategy.Type == "OnDelete") return {status, {}};
  int partition = set.Spec.UpdateStrategy.RollingUpdate
                      ? set.Spec.UpdateStrategy.RollingUpdate->Partition.value_or(0)
                      : 0;
  // Replaces outdated pods from the highest ordinal down to the partition, one deletion in each
  // sync even in parallel mode. With 5 replicas and partition 3, pods 4 and 3 are replaced while 0
  // to 2 are left as they are. The test for ord >= 0 covers a negative partition.
  for (int ord = replicas - 1; ord >= partition && ord >= 0; --ord) {
    auto got = slot(ord);
    if (!got.ok()) return {status, Error(got.status())};
    const v1::Pod& pod = **got;
    // A pod already terminating is not deleted a second time.
    if (RevisionOf(pod) != upd_name && !pod.ObjectMeta.DeletionTimestamp) {
      UNICORV_V(4)("StatefulSet {}/{} terminating Pod {} for update", ns, name, pod.ObjectMeta.Name);
      // The pod leaves the current count whatever revision it had: with no
      // rolling update settings the next pod's revision follows that count.
      // Never below zero, which the status validation would refuse.
      Error e = DeleteStatefulPod(set, pod);
      status.CurrentReplicas = std::max(0, status.CurrentReplicas - 1);
      return {status, e};
    }
    // The pod has the new revision or is on its way out. Waiting until it is healthy keeps a bad
    // template from taking down more than one pod.
    if (!IsHealthy(pod)) {
      UNICORV_V(4)("StatefulSet {}/{} is waiting for Pod {} to update", ns, name, pod.ObjectMeta.Name);
      return {status, {}};
    }
  }
  return {status, {}};
}

// Completes a rolling update if it is done, then writes the status if it differs from the stored
// one. The status is changed in place, so the caller logs what was written.
Error StatefulSetController::WriteStatus(const apps::StatefulSet& set, apps::StatefulSetStatus& status) {
  // With 3 pods all updated and ready, the counts arrive as current 0 and updated 3; current
  // becomes 3 and the current revision moves to the update revision. A set with no pods meets the
  // condition at once, as 0 equals 0.
  if (set.Spec.UpdateStrategy.Type == "RollingUpdate" && status.UpdatedReplicas == status.Replicas &&
      status.ReadyReplicas == status.Replicas) {
    status.CurrentReplicas = status.UpdatedReplicas;
    status.CurrentRevision = status.UpdateRevision;
  }
  const auto& old = set.Status;
  // Skipping an unchanged status matters because each write comes back as an update event and
  // would queue the set again. The new generation may be dereferenced without a check because
  // Reconcile sets it.
  if (old.ObservedGeneration && *status.ObservedGeneration <= *old.ObservedGeneration &&
      old.Replicas == status.Replicas && old.CurrentReplicas == status.CurrentReplicas &&
      old.ReadyReplicas == status.ReadyReplicas && old.UpdatedReplicas == status.UpdatedReplicas &&
      old.CurrentRevision == status.CurrentRevision && old.UpdateRevision == status.UpdateRevision) {
    return {};
  }
  return UpdateStatefulSetStatus(set, status);
}

// Writes the status and retries on conflict. After an error the set is reloaded from the cache to
// pick up a newer resource version, and the same computed status is put on it. The error is still
// returned, since that is what makes the retry helper try again.
Error StatefulSetController::UpdateStatefulSetStatus(const apps::StatefulSet& set,
                                                     const apps::StatefulSetStatus& status) {
  apps::StatefulSet target = set;
  return pkg::client::retry::RetryOnConflict(pkg::client::retry::kDefaultRetry, [&]() -> Error {
    target.Status = status;
    auto [updated, err] = api_->UpdateSetStatus(target);
    if (!err) return {};
    if (auto [cached, lerr] = set_lister_.StatefulSets(set.ObjectMeta.Namespace).Get(set.ObjectMeta.Name); !lerr) {
      target = *cached;
    } else {
      HandleError(fmt::format("error getting updated StatefulSet {}/{} from lister: {}", set.ObjectMeta.Namespace,
                              set.ObjectMeta.Name, lerr.Text()));
    }
    return err;
  });
}

// Deletes the oldest revisions beyond the history limit. The current and update revisions and
// those carried by pods are exempt and do not count towards the limit. The pods are those listed
// before Reconcile, so the revision of a pod just deleted is kept until a later sync.
Error StatefulSetController::TruncateHistory(const apps::StatefulSet& set, const std::vector<PodRef>& pods,
                                             const std::vector<history::RevisionRef>& revisions,
                                             const Revisions& revs) {
  std::set<std::string> live{revs.current->ObjectMeta.Name, revs.update->ObjectMeta.Name};
  for (const auto& p : pods) live.insert(RevisionOf(*p));
  std::vector<history::RevisionRef> old;
  for (const auto& r : revisions) {
    if (!live.count(r->ObjectMeta.Name)) old.push_back(r);
  }
  int32_t limit = set.Spec.RevisionHistoryLimit.value_or(10);
  if (limit < 0) {
    // The API lets a negative limit through; it keeps the whole history.
    return {};
  }
  // This check must come before the loop, whose unsigned subtraction would wrap if there were
  // fewer old revisions than the limit. With 13 old ones and a limit of 10, the three lowest are
  // deleted; a limit of 0 deletes them all.
  if (static_cast<int64_t>(old.size()) <= limit) return {};
  for (size_t i = 0; i < old.size() - static_cast<size_t>(limit); ++i) {
    if (Error e = history_.DeleteControllerRevision(*old[i])) return e;
  }
  return {};
}

// Records the outcome of a pod operation as an event on the set. The API version and kind are
// filled in on a copy, so that the event can name its object while the caller's set stays
// untouched.
void StatefulSetController::RecordPod(const std::string& verb, const apps::StatefulSet& set, const v1::Pod& pod,
                                      const Error& err) {
  apps::StatefulSet copy = set;
  copy.TypeMeta.APIVersion = APIVersionOf(kKind);
  copy.TypeMeta.Kind = kKind.Kind;
  auto obj = machinery::runtime::Object::From(copy);
  if (!err) {
    recorder_->Event(obj, "Normal", "Successful" + Title(verb),
                     fmt::format("{} Pod {} in StatefulSet {} successful", verb, pod.ObjectMeta.Name,
                                 set.ObjectMeta.Name));
  } else {
    recorder_->Event(obj, "Warning", "Failed" + Title(verb),
                     fmt::format("{} Pod {} in StatefulSet {} failed error: {}", verb, pod.ObjectMeta.Name,
                                 set.ObjectMeta.Name, err.Text()));
  }
}

void StatefulSetController::RecordClaim(const std::string& verb, const apps::StatefulSet& set, const v1::Pod& pod,
                                        const v1::PersistentVolumeClaim& claim, const Error& err) {
  apps::StatefulSet copy = set;
  copy.TypeMeta.APIVersion = APIVersionOf(kKind);
  copy.TypeMeta.Kind = kKind.Kind;
  auto obj = machinery::runtime::Object::From(copy);
  if (!err) {
    recorder_->Event(obj, "Normal", "Successful" + Title(verb),
                     fmt::format("{} Claim {} Pod {} in StatefulSet {} success", verb, claim.ObjectMeta.Name,
                                 pod.ObjectMeta.Name, set.ObjectMeta.Name));
  } else {
    recorder_->Event(obj, "Warning", "Failed" + Title(verb),
                     fmt::format("{} Claim {} for Pod {} in StatefulSet {} failed error: {}", verb,
                                 claim.ObjectMeta.Name, pod.ObjectMeta.Name, set.ObjectMeta.Name, err.Text()));
  }
}

// Creates the claims a pod needs that are not in the cache. A failure does not stop the others;
// all errors are gathered and returned as one.
Error StatefulSetController::CreateClaims(const apps::StatefulSet& set, const v1::Pod& pod) {
  std::vector<Error> errs;
  for (const auto& [tmpl, claim] : GetPersistentVolumeClaims(set, pod)) {
    auto [found, err] = claim_lister_.PersistentVolumeClaims(claim.ObjectMeta.Namespace).Get(claim.ObjectMeta.Name);
    // An existing claim is left as it is, so a pod that is made again gets the storage it had
    // before.
    if (!err) continue;
    if (!apierrors::IsNotFound(err)) {
      errs.push_back(Error(base::Status(base::Code::kUnknown, fmt::format("Failed to retrieve PVC {}: {}",
                                                                           claim.ObjectMeta.Name, err.Text()))));
      RecordClaim("create", set, pod, claim, err);
      continue;
    }
    // A claim that turns out to exist counts as an error here, even though it gets no event. The
    // pod is then not created in this sync but in a retry.
    Error cerr = api_->CreateClaim(claim);
    if (cerr) {
      errs.push_back(Error(base::Status(base::Code::kUnknown,
                                        fmt::format("Failed to create PVC {}: {}", claim.ObjectMeta.Name, cerr.Text()))));
    }
    // A claim that exists already is no event: the cache had not seen it yet.
    if (!apierrors::IsAlreadyExists(cerr)) RecordClaim("create", set, pod, claim, cerr);
  }
  return errs.empty() ? Error{} : machinery::util::errors::NewAggregate(errs);
}

// The claims come first because the pod mounts them; if one fails, the pod is not created and the
// event carries the claim error.
Error StatefulSetController::CreateStatefulPod(const apps::StatefulSet& set, const v1::Pod& pod) {
  if (Error e = CreateClaims(set, pod)) {
    RecordPod("create", set, pod, e);
    return e;
  }
  Error e = api_->CreatePod(pod);
  // The cache had not shown this pod yet. No event is recorded, but the error is returned, so the
  // sync is tried again with a newer cache.
  if (apierrors::IsAlreadyExists(e)) return e;
  RecordPod("create", set, pod, e);
  return e;
}

// Repairs a pod's identity and volumes and retries on conflict. The pod is taken by value because
// a retry replaces it with the cached one, and the caller's slot must not change with it.
Error StatefulSetController::UpdateStatefulPod(const apps::StatefulSet& set, v1::Pod pod) {
  bool tried = false;
  Error result = pkg::client::retry::RetryOnConflict(pkg::client::retry::kDefaultBackoff, [&]() -> Error {
    // Reset for each try: the reloaded pod may already be right, in which case the retry ends
    // without another write.
    bool changed = false;
    if (!IdentityMatches(set, pod)) {
      UpdateIdentity(set, &pod);
      changed = true;
    }
    if (!StorageMatches(set, pod)) {
      UpdateStorage(set, &pod);
      changed = true;
      // The volumes now refer to claims that may not exist, so those are created before the pod is
      // updated.
      if (Error e = CreateClaims(set, pod)) {
        RecordPod("update", set, pod, e);
        return e;
      }
    }
    if (!changed) return {};
    tried = true;
    Error e = api_->UpdatePod(pod);
    if (!e) return {};
    if (auto [cached, lerr] = pod_lister_.Pods(set.ObjectMeta.Namespace).Get(pod.ObjectMeta.Name); !lerr) {
      pod = *cached;
    } else {
      HandleError(fmt::format("error getting updated Pod {}/{} from lister: {}", set.ObjectMeta.Namespace,
                              pod.ObjectMeta.Name, lerr.Text()));
    }
    return e;
  });
  // A pod that needed no write gets no event, and several tries yield one event with the final
  // result.
  if (tried) RecordPod("update", set, pod, result);
  return result;
}

// Every outcome is recorded and returned. Adjusting the status counts is left to Reconcile, which
// does it differently for failed, surplus and outdated pods.
Error StatefulSetController::DeleteStatefulPod(const apps::StatefulSet& set, const v1::Pod& pod) {
  Error e = api_->DeletePod(set.ObjectMeta.Namespace, pod.ObjectMeta.Name);
  RecordPod("delete", set, pod, e);
  return e;
}

}  // namespace unicorv::pkg::controller::statefulset
