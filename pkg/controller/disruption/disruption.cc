/*
 * Keeps the status of PodDisruptionBudgets in step with the pods they select. Informer events for
 * pods and budgets are turned into namespace/name keys on queue_, and a worker passes each key to
 * Sync, which reads everything from the listers, works out healthy, desired and expected counts,
 * and writes a changed status through api_. A second queue, recheck_, holds keys until the
 * deletion time-out of an evicted pod has passed and then feeds them back to queue_. When the
 * calculation or the write fails, a fallback write sets the allowed disruptions to zero, so that
 * evictions stop rather than go on with old numbers.
 */
#include "pkg/controller/disruption/disruption.h"

#include <fmt/format.h>

#include <thread>

#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "client/listers/lister.h"
#include "client/util/workqueue/rate_limiter.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/helpers.h"
#include "machinery/util/intstr/intstr.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/controller/controller_ref_manager.h"
#include "pkg/controller/worker_runner.h"
#include "pkg/controller/event_items.h"

namespace unicorv::pkg::controller::disruption {

namespace {

// Takes finished text, which callers format first, so braces in a pod name are not read as a
// format string here.
Error Errorf(std::string text) { return Error(base::Status(base::Code::kUnknown, std::move(text))); }

// The clock's duration may be coarser than nanoseconds, so the sum is cast explicitly and any
// finer part is cut off.
base::clock::Time ToClock(const metav1::Time& t) {
  return base::clock::Time(std::chrono::duration_cast<base::clock::Time::duration>(
      std::chrono::seconds(t.UnixSeconds()) + std::chrono::nanoseconds(t.Nanos())));
}

// Lets the finders below read the scale from specs that hold it as a plain integer as well as from
// those that hold an optional.
template <typename Spec>
int32_t ReplicasOf(const Spec& spec) {
  // The branch not taken is discarded at compile time, which matters because an integer has no
  // value_or. Without extra parentheses, decltype gives the member's declared type and not a
  // reference, so the integral test works.
  if constexpr (std::is_integral_v<decltype(spec.Replicas)>) {
    return spec.Replicas;
  } else {
    // An unset replica count reads as 1, the API's default, and not as 0; a zero would lower the
    // expected scale of the budget.
    return spec.Replicas.value_or(1);
  }
}

// The BudgetClient used when the options bring none; it goes straight to the API server, not to
// the informer cache.
class RealBudgetClient final : public BudgetClient {
 public:
  explicit RealBudgetClient(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  std::pair<Budget, Error> Get(const std::string& ns, const std::string& name) override {
    return cs_->PolicyV1beta1()->PodDisruptionBudgets(ns).Get(name, {});
  }
  std::pair<Budget, Error> UpdateStatus(const Budget& b) override {
    return cs_->PolicyV1beta1()->PodDisruptionBudgets(b.ObjectMeta.Namespace).UpdateStatus(b);
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

}  // namespace

// Builds the controller and then registers its handlers. This can't happen in the constructor,
// because the handlers need a weak_ptr and that needs the finished shared_ptr.
std::shared_ptr<DisruptionController> DisruptionController::New(Informers informers,
                                                                std::shared_ptr<client::corvane::Clientset> client,
                                                                Options options) {
  // The informers are copied here, not moved, since the handlers are added to them further down.
  auto c = std::make_shared<DisruptionController>(informers, std::move(client), std::move(options));
  std::weak_ptr<DisruptionController> weak = c;
  // Handlers hold a weak pointer, so the informers neither keep the controller alive nor call into
  // a destroyed one. While a call runs, the locked pointer keeps the object in place; after
  // destruction an event is dropped.
  auto with = [weak](auto f) {
    return [weak, f](auto&&... args) {
      if (auto self = weak.lock()) ((*self).*f)(args...);
    };
  };
  auto pods = std::make_shared<cache::ResourceEventHandlerFuncs>();
  pods->AddFunc = with(&DisruptionController::AddPod);
  pods->UpdateFunc = with(&DisruptionController::UpdatePod);
  pods->DeleteFunc = with(&DisruptionController::DeletePod);
  informers.pods->AddEventHandler(pods);
  auto budgets = std::make_shared<cache::ResourceEventHandlerFuncs>();
  budgets->AddFunc = with(&DisruptionController::AddBudget);
  budgets->UpdateFunc = with(&DisruptionController::UpdateBudget);
  budgets->DeleteFunc = with(&DisruptionController::RemoveBudget);
  // Budgets are delivered again as updates on a 30 second resync, so they are requeued even when
  // no pod event names them.
  informers.budgets->AddEventHandlerWithResyncPeriod(budgets, std::chrono::seconds(30));
  return c;
}

// Both queues take clock_, so it has to be initialised before them; members are set up in the
// order the class declares them, not in the order of this list. Passing a clock in the options
// thus also drives the queue delays.
DisruptionController::DisruptionController(Informers informers, std::shared_ptr<client::corvane::Clientset> client,
                                           Options options)
    : client_(std::move(client)),
      clock_(options.clock ? options.clock : &base::clock::RealClock::Get()),
      inf_(std::move(informers)),
      queue_(std::make_shared<client::util::workqueue::RateLimitingQueue>(
          client::util::workqueue::DefaultControllerRateLimiter(), "disruption", clock_)),
      recheck_(std::make_shared<client::util::workqueue::DelayingQueue>("disruption-recheck", clock_)) {
  recorder_ = std::move(options.recorder);
  if (!recorder_) {
    // events_ is filled only when no recorder was passed in, which is how the destructor knows
    // whether there is a broadcaster to shut down.
    events_ = ::unicorv::client::corvane::events::NewEventRecording(client_, "controllermanager");
    recorder_ = events_.recorder;
  }
  api_ = options.budgets ? std::move(options.budgets) : std::make_shared<RealBudgetClient>(client_);
}

// Shutting down both queues lets loops waiting on them end.
DisruptionController::~DisruptionController() {
  queue_->ShutDown();
  recheck_->ShutDown();
  if (events_.broadcaster) events_.broadcaster->Shutdown();
}

// Events refer to their object by API version and kind, so both are filled in. This is done on a
// copy because the budget may be the one shared through the informer cache.
machinery::runtime::Object DisruptionController::BudgetObject(const Budget& b) const {
  Budget copy = b;
  copy.TypeMeta.APIVersion = "policy/v1beta1";
  copy.TypeMeta.Kind = "PodDisruptionBudget";
  return machinery::runtime::Object::From(copy);
}

machinery::runtime::Object DisruptionController::PodObject(const v1::Pod& p) const {
  v1::Pod copy = p;
  copy.TypeMeta.APIVersion = "v1";
  copy.TypeMeta.Kind = "Pod";
  return machinery::runtime::Object::From(copy);
}

// --- Handlers -----------------------------------------------------------------------

void DisruptionController::EnqueueBudget(const Budget& b) {
  queue_->Add(b.ObjectMeta.Namespace + "/" + b.ObjectMeta.Name);
}

// Uses the same key format as EnqueueBudget, since the recheck loop passes the key on to queue_
// unchanged.
void DisruptionController::EnqueueBudgetForRecheck(const Budget& b, base::clock::Duration delay) {
  recheck_->AddAfter(b.ObjectMeta.Namespace + "/" + b.ObjectMeta.Name, delay);
}

void DisruptionController::AddBudget(const cache::Item& obj) {
  auto b = ObjectOf<Budget>(obj);
  if (!b) return;
  UNICORV_V(4)("add DB {}", base::strings::Quote(b->ObjectMeta.Name));
  EnqueueBudget(*b);
}

void DisruptionController::UpdateBudget(const cache::Item&, const cache::Item& new_obj) {
  auto b = ObjectOf<Budget>(new_obj);
  if (!b) return;
  UNICORV_V(4)("update DB {}", base::strings::Quote(b->ObjectMeta.Name));
  EnqueueBudget(*b);
}

// A deletion is queued like any other change; Sync then finds the budget gone from the lister and
// stops there.
void DisruptionController::RemoveBudget(const cache::Item& obj) {
  if (auto b = ObjectOf<Budget>(obj)) {
    UNICORV_V(4)("remove DB {}", base::strings::Quote(b->ObjectMeta.Name));
    EnqueueBudget(*b);
    return;
  }
  // A tombstone stands for a deletion whose event was missed. Its key is enough here, as the
  // budget's contents are not needed.
  if (const auto* tomb = obj.tombstone()) queue_->Add(tomb->Key);
}

// Returns the budgets whose selectors cover the pod. A lister error is treated as no match: it is
// logged at a high verbosity and gives an empty list, so the pod event queues nothing.
std::vector<std::shared_ptr<const Budget>> DisruptionController::BudgetsForPod(const v1::Pod& pod) {
  auto [list, err] = inf_.pdb_lister.GetPodPodDisruptionBudgets(pod);
  if (err) {
    UNICORV_V(4)("No PodDisruptionBudgets found for pod {}, PodDisruptionBudget controller will avoid syncing.",
                 pod.ObjectMeta.Name);
    return {};
  }
  if (list.size() > 1) {
    // Every one of them is kept current; overlapping budgets are still a
    // mistake worth telling.
    auto msg = fmt::format("Pod {}/{} matches multiple PodDisruptionBudgets.",
                           base::strings::Quote(pod.ObjectMeta.Namespace),
                           base::strings::Quote(pod.ObjectMeta.Name));
    base::LogWarning("{}", msg);
    recorder_->Event(PodObject(pod), "Warning", "MultiplePodDisruptionBudgets", msg);
  }
  return list;
}

// Shared path of the three pod handlers. The queue merges equal keys that are still waiting, so a
// burst of events from pods under one budget leads to few syncs.
void DisruptionController::EnqueueForPod(const v1::Pod& pod, const char* what) {
  UNICORV_V(4)("{} called on pod {}", what, base::strings::Quote(pod.ObjectMeta.Name));
  auto budgets = BudgetsForPod(pod);
  if (budgets.empty()) {
    UNICORV_V(4)("No matching pdb for pod {}", base::strings::Quote(pod.ObjectMeta.Name));
    return;
  }
  for (const auto& b : budgets) {
    UNICORV_V(4)("{} {} -> PDB {}", what, base::strings::Quote(pod.ObjectMeta.Name),
                 base::strings::Quote(b->ObjectMeta.Name));
    EnqueueBudget(*b);
  }
}

void DisruptionController::AddPod(const cache::Item& obj) {
  if (auto pod = ObjectOf<v1::Pod>(obj)) EnqueueForPod(*pod, "addPod");
}

void DisruptionController::UpdatePod(const cache::Item&, const cache::Item& new_obj) {
  if (auto pod = ObjectOf<v1::Pod>(new_obj)) EnqueueForPod(*pod, "updatePod");
}

// Unlike RemoveBudget, this needs the pod itself and not just its key, because the budgets are
// found by matching the pod. The last known pod is therefore taken out of the tombstone.
void DisruptionController::DeletePod(const cache::Item& obj) {
  auto pod = ObjectOf<v1::Pod>(obj);
  if (!pod) {
    const auto* tomb = obj.tombstone();
    if (tomb == nullptr) {
      base::LogError("Couldn't get object from tombstone {}", obj.Describe(true));
      return;
    }
    pod = ObjectOf<v1::Pod>(tomb->Obj);
    if (!pod) {
      base::LogError("Tombstone contained object that is not a pod {}", obj.Describe(true));
      return;
    }
  }
  EnqueueForPod(*pod, "deletePod");
}

// --- Running ------------------------------------------------------------------------

std::shared_ptr<StartedWorkers> DisruptionController::Start(std::stop_token stop) {
  // All six caches are listed as needing to sync, because an owner that has not yet arrived in its
  // cache looks just like a pod without a controller, and that makes ExpectedScale fail.
  auto synced = [](const std::shared_ptr<cache::SharedIndexInformer>& i) {
    return std::function<bool()>([i] { return i->HasSynced(); });
  };
  return StartWorkers({.starting = "Starting disruption controller",
                       .shutting = "Shutting down disruption controller",
                       .cache = "disruption",
                       .workers = 1,
                       .synced = {synced(inf_.pods), synced(inf_.budgets), synced(inf_.rcs), synced(inf_.rss),
                                  synced(inf_.deployments), synced(inf_.statefulsets)},
                       .loops = {{queue_,
                                  [this] {
                                    // The key is handed to Sync, and an error from it is worded by
                                    // the second callback.
                                    return controller::ProcessNextWorkItem(
                                        *queue_, [this](const std::string& key) { return Sync(key); },
                                        [](const std::string& key, const Error& err) {
                                          return SyncFailure(fmt::format("Error syncing PodDisruptionBudget {}, requeuing: {}",
                                                                         key, err.Text()));
                                        });
                                  }},
                                 {recheck_,
                                  [this] {
                                    auto key = recheck_->Get();
                                    // No key means the queue has shut down, and false ends the
                                    // loop.
                                    if (!key) return false;
                                    queue_->AddRateLimited(*key);
                                    // Done must follow each successful Get; until then the queue
                                    // regards the key as in progress and holds back a later add of
                                    // it.
                                    recheck_->Done(*key);
                                    return true;
                                  }}}},
                      stop);
}

// Blocks until the workers have ended.
void DisruptionController::Run(std::stop_token stop) { Start(stop)->Wait(); }

// --- Sync ---------------------------------------------------------------------------

Error DisruptionController::Sync(const std::string& key) {
  FinishedSyncingLog finished("PodDisruptionBudget", key, clock_);
  auto nn = cache::SplitMetaNamespaceKey(key);
  if (!nn.ok()) return Error(nn.status());
  auto [b, err] = inf_.pdb_lister.PodDisruptionBudgets(nn->ns).Get(nn->name);
  // A deleted budget has no status left to write, so this is success and not a reason to retry.
  if (machinery::api::errors::IsNotFound(err)) {
    UNICORV_V(4)("PodDisruptionBudget {} has been deleted", base::strings::Quote(key));
    return {};
  }
  if (err) return err;
  if (Error e = TrySync(*b)) {
    base::LogError("Failed to sync pdb {}/{}: {}", nn->ns, nn->name, e.Text());
    return FailSafe(*b);
  }
  return {};
}

// Runs the calculation in order: pods, expected and desired counts, disrupted map, healthy count,
// status write. Any error goes back to Sync, which then falls back to FailSafe.
Error DisruptionController::TrySync(const Budget& b) {
  auto [pods, err] = PodsForBudget(b);
  if (err) {
    recorder_->Event(BudgetObject(b), "Warning", "NoPods", "Failed to get pods: " + err.Text());
    return err;
  }
  // Having no pods is reported but is not an error; the counts are still worked out and stored.
  if (pods.empty()) recorder_->Event(BudgetObject(b), "Normal", "NoPods", "No matching pods found");
  int32_t expected = 0, desired = 0;
  if (Error e = ExpectedPodCount(b, pods, &expected, &desired)) {
    recorder_->Event(BudgetObject(b), "Warning", "CalculateExpectedPodCountFailed",
                     "Failed to calculate the number of expected pods: " + e.Text());
    return e;
  }
  // One reading of the clock serves the map, the healthy count and the recheck delay, so they
  // agree on which evictions have timed out.
  const auto now = clock_->Now();
  std::optional<base::clock::Time> recheck;
  auto disrupted = BuildDisruptedPodMap(pods, b, now, &recheck);
  int32_t healthy = CountHealthyPods(pods, disrupted, now);
  Error e = UpdateBudgetStatus(b, healthy, desired, expected, std::move(disrupted));
  // When a time-out passes, no event is sent, so the key is scheduled for that moment. For an
  // eviction recorded 10 seconds before now, the delay is kDeletionTimeout less 10 seconds.
  if (!e && recheck) EnqueueBudgetForRecheck(b, *recheck - now);
  return e;
}

// Counts pods that are ready, not being deleted, and not under a pending eviction. With five ready
// pods, one of them marked for deletion and another evicted a moment ago, the result is 3.
int32_t CountHealthyPods(const std::vector<PodRef>& pods, const std::map<std::string, metav1::Time>& disrupted,
                         base::clock::Time now) {
  int32_t healthy = 0;
  for (const auto& p : pods) {
    if (p->ObjectMeta.DeletionTimestamp) continue;
    // An eviction still within its deletion time-out: the pod is on its way.
    if (auto it = disrupted.find(p->ObjectMeta.Name); it != disrupted.end()) {
      // Past the time-out the eviction is taken to have come to nothing, and the pod counts again
      // if it is ready.
      if (ToClock(it->second) + kDeletionTimeout > now) continue;
    }
    if (api::helper::IsPodReady(*p)) ++healthy;
  }
  return healthy;
}

std::pair<std::vector<PodRef>, Error> DisruptionController::PodsForBudget(const Budget& b) {
  if (!b.Spec.Selector) return {{}, {}};  // an absent selector covers nothing
  auto sel = metav1::LabelSelectorAsSelector(&*b.Spec.Selector);
  if (!sel.ok()) return {{}, Error(sel.status())};
  // An empty selector would otherwise match every pod in the namespace.
  if (sel->Empty()) return {{}, {}};  // nor does an empty one
  auto [pods, err] = inf_.pod_lister.Pods(b.ObjectMeta.Namespace).List(*sel);
  if (err) return {{}, err};
  return {std::move(pods), {}};
}

// Works out how many pods should exist and how many must stay healthy. MaxUnavailable is looked at
// first, and MinAvailable only if that is unset. Percentages need the scale set by the pods'
// controllers, whereas an absolute MinAvailable does not.
Error DisruptionController::ExpectedPodCount(const Budget& b, const std::vector<PodRef>& pods, int32_t* expected,
                                             int32_t* desired) {
  *desired = 0;
  using machinery::util::intstr::GetValueFromIntOrPercent;
  if (b.Spec.MaxUnavailable) {
    auto [scale, err] = ExpectedScale(b, pods);
    *expected = scale;
    if (err) return err;
    // The true rounds percentages up. With a scale of 7, 30% is 2.1 and becomes 3, so 4 pods must
    // stay healthy. An absolute 5 against a scale of 3 would give -2, which is raised to 0.
    auto max = GetValueFromIntOrPercent(*b.Spec.MaxUnavailable, scale, true);
    if (!max.ok()) return Error(max.status());
    *desired = std::max<int32_t>(0, scale - static_cast<int32_t>(*max));
    return {};
  }
  // With neither limit set, both counts are 0, and UpdateBudgetStatus then allows no disruptions.
  if (!b.Spec.MinAvailable) {
    *expected = 0;
    return {};
  }
  // An absolute minimum needs no owner lookup, so this form also works for pods without a
  // controller; the expected count is simply the number of matching pods.
  if (b.Spec.MinAvailable->type == machinery::util::intstr::Type::kInt) {
    *expected = static_cast<int32_t>(pods.size());
    *desired = b.Spec.MinAvailable->intVal;
    return {};
  }
  auto [scale, err] = ExpectedScale(b, pods);
  *expected = scale;
  if (err) return err;
  // Rounding up favours availability: 50% of a scale of 7 is 3.5, so 4 pods must stay healthy.
  auto min = GetValueFromIntOrPercent(*b.Spec.MinAvailable, scale, true);
  if (!min.ok()) return Error(min.status());
  *desired = static_cast<int32_t>(*min);
  return {};
}

// Each finder names the owner that sets a pod's scale, or nothing when a
// lookup fails, the kind differs or a UID does not match.
std::optional<DisruptionController::ControllerAndScale> DisruptionController::PodReplicationControllers(
    const v1::Pod& pod) {
  const auto* ref = GetControllerOf(pod.ObjectMeta);
  if (!ref || ref->Kind != "ReplicationController") return std::nullopt;
  auto [rc, err] = inf_.rc_lister.ReplicationControllers(pod.ObjectMeta.Namespace).Get(ref->Name);
  // The name alone is not proof of ownership: a controller deleted and created again under the
  // same name has a new UID, and its scale must not be used for the old one's pods.
  if (err || !rc || rc->ObjectMeta.UID != ref->UID) return std::nullopt;
  return ControllerAndScale{rc->ObjectMeta.UID, ReplicasOf(rc->Spec)};
}

// Goes two steps up, from pod to replica set to deployment, and checks the UID at both. The scale
// comes from the deployment, because during a rollout its pods are spread over several replica
// sets.
std::optional<DisruptionController::ControllerAndScale> DisruptionController::PodDeployments(const v1::Pod& pod) {
  const auto* ref = GetControllerOf(pod.ObjectMeta);
  if (!ref || ref->Kind != "ReplicaSet") return std::nullopt;
  auto [rs, err] = inf_.rs_lister.ReplicaSets(pod.ObjectMeta.Namespace).Get(ref->Name);
  if (err || !rs || rs->ObjectMeta.UID != ref->UID) return std::nullopt;
  const auto* rs_ref = GetControllerOf(rs->ObjectMeta);
  if (!rs_ref || rs_ref->Kind != "Deployment") return std::nullopt;
  auto [d, derr] = inf_.d_lister.Deployments(rs->ObjectMeta.Namespace).Get(rs_ref->Name);
  if (derr || !d || d->ObjectMeta.UID != rs_ref->UID) return std::nullopt;
  return ControllerAndScale{d->ObjectMeta.UID, ReplicasOf(d->Spec)};
}

// Steps aside as soon as the replica set names a deployment as its controller, even if
// PodDeployments failed to look that deployment up. Such a pod then has no controller at all, and
// ExpectedScale reports an error instead of using the replica set's own scale.
std::optional<DisruptionController::ControllerAndScale> DisruptionController::PodReplicaSets(const v1::Pod& pod) {
  const auto* ref = GetControllerOf(pod.ObjectMeta);
  if (!ref || ref->Kind != "ReplicaSet") return std::nullopt;
  auto [rs, err] = inf_.rs_lister.ReplicaSets(pod.ObjectMeta.Namespace).Get(ref->Name);
  if (err || !rs || rs->ObjectMeta.UID != ref->UID) return std::nullopt;
  // A replica set of a deployment counts through the deployment.
  const auto* rs_ref = GetControllerOf(rs->ObjectMeta);
  if (rs_ref && rs_ref->Kind == "Deployment") return std::nullopt;
  return ControllerAndScale{rs->ObjectMeta.UID, ReplicasOf(rs->Spec)};
}

std::optional<DisruptionController::ControllerAndScale> DisruptionController::PodStatefulSets(const v1::Pod& pod) {
  const auto* ref = GetControllerOf(pod.ObjectMeta);
  if (!ref || ref->Kind != "StatefulSet") return std::nullopt;
  auto [ss, err] = inf_.ss_lister.StatefulSets(pod.ObjectMeta.Namespace).Get(ref->Name);
  if (err || !ss || ss->ObjectMeta.UID != ref->UID) return std::nullopt;
  return ControllerAndScale{ss->ObjectMeta.UID, ReplicasOf(ss->Spec)};
}

// Asks all the finders without stopping at the first hit, so that ExpectedScale can tell one owner
// from several.
std::vector<DisruptionController::ControllerAndScale> DisruptionController::FindControllers(const v1::Pod& pod) {
  std::vector<ControllerAndScale> out;
  for (auto finder : {&DisruptionController::PodReplicationControllers, &DisruptionController::PodDeployments,
                      &DisruptionController::PodReplicaSets, &DisruptionController::PodStatefulSets}) {
    if (auto found = (this->*finder)(pod)) out.push_back(std::move(*found));
  }
  return out;
}

// Adds up the scales of the distinct controllers behind the pods. One pod with no controller, or
// with more than one, fails the whole budget, since a partial sum would understate how many pods
// are expected.
std::pair<int32_t, Error> DisruptionController::ExpectedScale(const Budget& b, const std::vector<PodRef>& pods) {
  // Keyed by UID so that a controller counts once however many of its pods are listed. Three pods
  // of a replica set scaled to 3 and one of a stateful set scaled to 2 give 5, not 11.
  std::map<std::string, int32_t> scales;
  for (const auto& p : pods) {
    auto found = FindControllers(*p);
    if (found.empty()) {
      auto msg = fmt::format("found no controllers for pod {}", base::strings::Quote(p->ObjectMeta.Name));
      recorder_->Event(BudgetObject(b), "Warning", "NoControllers", msg);
      return {0, Errorf(msg)};
    }
    if (found.size() > 1) {
      auto msg = fmt::format("pod {} has {}>1 controllers", base::strings::Quote(p->ObjectMeta.Name), found.size());
      recorder_->Event(BudgetObject(b), "Warning", "TooManyControllers", msg);
      return {0, Errorf(msg)};
    }
    for (const auto& f : found) scales[f.uid] = f.scale;
  }
  int32_t total = 0;
  for (const auto& [uid, s] : scales) total += s;
  return {total, {}};
}

// Carries over the recorded evictions that are still pending and sets recheck to the earliest time
// one of them runs out. Entries are dropped when the pod is no longer listed, is already being
// deleted, or has passed its time-out. If nothing is kept, recheck stays unset.
std::map<std::string, metav1::Time> DisruptionController::BuildDisruptedPodMap(
    const std::vector<PodRef>& pods, const Budget& b, base::clock::Time now,
    std::optional<base::clock::Time>* recheck) {
  std::map<std::string, metav1::Time> out;
  const auto& old = b.Status.DisruptedPods;
  if (old.empty()) return out;
  for (const auto& p : pods) {
    if (p->ObjectMeta.DeletionTimestamp) continue;
    // The pod name is enough as a key, because the pods all come from the budget's own namespace.
    auto it = old.find(p->ObjectMeta.Name);
    if (it == old.end()) continue;
    auto expected_deletion = ToClock(it->second) + kDeletionTimeout;
    if (expected_deletion < now) {
      UNICORV_V(1)("Pod {}/{} was expected to be deleted at {} but it wasn't, updating pdb {}/{}",
                   p->ObjectMeta.Namespace, p->ObjectMeta.Name, it->second.String(), b.ObjectMeta.Namespace,
                   b.ObjectMeta.Name);
      recorder_->Event(PodObject(*p), "Warning", "NotDeleted",
                       fmt::format("Pod was expected by PDB {}/{} to be deleted but it wasn't", b.ObjectMeta.Namespace,
                                   b.ObjectMeta.Name));
      // Leaving the entry out of the new map lets CountHealthyPods count this pod again.
      continue;
    }
    out[p->ObjectMeta.Name] = it->second;
    // Keeps the minimum: entries running out in 90 and 30 seconds give a recheck in 30, and that
    // sync schedules the next one.
    if (!*recheck || expected_deletion < **recheck) *recheck = expected_deletion;
  }
  return out;
}

Error DisruptionController::UpdateBudgetStatus(const Budget& b, int32_t current, int32_t desired, int32_t expected,
                                               std::map<std::string, metav1::Time> disrupted) {
  // With 5 healthy and 3 desired, 2 disruptions are allowed; with 2 healthy and 3 desired the
  // result is 0, not -1.
  int32_t allowed = current - desired;
  // An expected count of 0 also forces 0. For example, a MaxUnavailable budget whose controllers
  // were scaled to 0 while 2 pods still run has a desired count of 0, and the difference alone
  // would allow 2.
  if (expected <= 0 || allowed <= 0) allowed = 0;
  const auto& st = b.Status;
  // Skips the write when nothing changed. A stored status comes back as a budget update and queues
  // the key again, so this check is what lets the cycle settle. Comparing the generation makes
  // sure a spec change is acknowledged even if the counts stay the same.
  if (st.CurrentHealthy == current && st.DesiredHealthy == desired && st.ExpectedPods == expected &&
      st.PodDisruptionsAllowed == allowed && st.DisruptedPods == disrupted &&
      st.ObservedGeneration == b.ObjectMeta.Generation) {
    return {};
  }
  Budget copy = b;
  copy.Status = {};
  copy.Status.ObservedGeneration = b.ObjectMeta.Generation;
  copy.Status.DisruptedPods = std::move(disrupted);
  copy.Status.PodDisruptionsAllowed = allowed;
  copy.Status.CurrentHealthy = current;
  copy.Status.DesiredHealthy = desired;
  copy.Status.ExpectedPods = expected;
  return WriteStatus(std::move(copy));
}

// Changes just the allowed count; the recorded evictions and the observed generation stay as they
// were, so the budget does not claim to have taken in a spec it failed to process.
Error DisruptionController::FailSafe(const Budget& b) {
  Budget copy = b;
  copy.Status.PodDisruptionsAllowed = 0;
  return WriteStatus(std::move(copy));
}

// Tries the write at most twice and returns the last error if both fail.
Error DisruptionController::WriteStatus(Budget b) {
  // Saved because Refresh replaces the whole budget, status included. Each attempt puts this
  // status back on, so the second one sends the same numbers with newer metadata.
  const auto status = b.Status;
  Error last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    b.Status = status;
    auto [stored, err] = api_->UpdateStatus(b);
    if (!err) return {};
    last = err;
    // The second try goes on a fresh copy.
    b = Refresh(std::move(b));
  }
  return last;
}

Budget DisruptionController::Refresh(Budget b) {
  // Reads through the API and not the lister, since the cache may still hold the version that was
  // just refused.
  auto [fresh, err] = api_->Get(b.ObjectMeta.Namespace, b.ObjectMeta.Name);
  if (err) return b;  // a failed read keeps the old copy
  return fresh;
}

// Takes informers and listers from the shared factory. A factory starts the informers that have
// been requested from it, so this should run before the factory is started.
std::shared_ptr<DisruptionController> NewDisruptionController(client::informers::SharedInformerFactory& factory,
                                                              std::shared_ptr<client::corvane::Clientset> client,
                                                              Options options) {
  auto pods = factory.Core().V1().Pods();
  auto pdbs = factory.Policy().V1beta1().PodDisruptionBudgets();
  auto rcs = factory.Core().V1().ReplicationControllers();
  auto rss = factory.Extensions().V1beta1().ReplicaSets();
  auto ds = factory.Extensions().V1beta1().Deployments();
  auto ss = factory.Apps().V1beta1().StatefulSets();
  // The values are matched by position: six informers, then six listers, in the same order of
  // kinds. The informers share one type, so two swapped entries would still compile.
  DisruptionController::Informers inf{pods.Informer(), pdbs.Informer(), rcs.Informer(), rss.Informer(),
                                      ds.Informer(),   ss.Informer(),   pods.Lister(),  pdbs.Lister(),
                                      rcs.Lister(),    rss.Lister(),    ds.Lister(),    ss.Lister()};
  return DisruptionController::New(std::move(inf), std::move(client), std::move(options));
}

}  // namespace unicorv::pkg::controller::disruption
