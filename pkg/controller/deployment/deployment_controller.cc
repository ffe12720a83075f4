/*
 * Turns informer events into deployment keys on a rate limited queue and works each key off in a
 * sync. The event handlers do no rollout work themselves: they find the deployment behind a
 * changed deployment, replica set or pod and queue its "namespace/name". Workers take a key, read
 * the deployment from the lister, claim its replica sets, and then choose one course: status only,
 * scaling, rollback or a rollout strategy. The result goes to HandleErr, which clears the key's
 * failure count or queues it again with a growing pause. Writes to deployments and replica sets go
 * through one DeploymentClient, which Options can replace.
 */
#include "pkg/controller/deployment/deployment_controller.h"

#include <fmt/format.h>

#include <thread>

#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "client/listers/lister.h"
#include "client/util/workqueue/rate_limiter.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/helpers.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"
#include "pkg/api/validation/validation.h"
#include "pkg/controller/rate_limiter_metric.h"
#include "pkg/controller/worker_runner.h"
#include "pkg/controller/event_items.h"

namespace unicorv::pkg::controller::deployment {

namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace record = ::unicorv::client::tools::record;

// Owner references are matched against this kind, claims are made with it, and deployments named
// in events get it written into their type fields.
const GroupVersionKind kKind{"extensions", "v1beta1", "Deployment"};

// Does no formatting itself, so callers pass finished text. The code is kUnknown, which keeps such
// an error from being taken for a specific API error such as not found.
Error Errorf(std::string text) { return Error(base::Status(base::Code::kUnknown, std::move(text))); }

// The object of an item or of the tombstone it holds.
template <typename T>
std::shared_ptr<const T> ObjectOrTombstone(const cache::Item& item, const char* what) {
  // Two rounds of formatting are at work: the inner call fills in the type name and turns the
  // doubled braces into a plain placeholder for the later round. With "pod" the text becomes
  // "Tombstone contained object that is not a pod {}".
  return controller::ObjectOrTombstone<T>(item, "Couldn't get object from tombstone {}",
                                          fmt::format("Tombstone contained object that is not a {} {{}}", what));
}

// Sends each call to the clientset, picking the namespace from the object for creates and updates
// and from the argument for the rest.
class ClientsetDeploymentClient final : public DeploymentClient {
 public:
  explicit ClientsetDeploymentClient(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  std::pair<Deployment, Error> GetDeployment(const std::string& ns, const std::string& name) override {
    return cs_->ExtensionsV1beta1()->Deployments(ns).Get(name, {});
  }
  std::pair<Deployment, Error> UpdateDeploymentStatus(const Deployment& d) override {
    return cs_->ExtensionsV1beta1()->Deployments(d.ObjectMeta.Namespace).UpdateStatus(d);
  }
  std::pair<Deployment, Error> UpdateDeployment(const Deployment& d) override {
    return cs_->ExtensionsV1beta1()->Deployments(d.ObjectMeta.Namespace).Update(d);
  }
  std::pair<ReplicaSet, Error> CreateReplicaSet(const ReplicaSet& rs) override {
    return cs_->ExtensionsV1beta1()->ReplicaSets(rs.ObjectMeta.Namespace).Create(rs);
  }
  std::pair<ReplicaSet, Error> UpdateReplicaSet(const ReplicaSet& rs) override {
    return cs_->ExtensionsV1beta1()->ReplicaSets(rs.ObjectMeta.Namespace).Update(rs);
  }
  Error DeleteReplicaSet(const std::string& ns, const std::string& name) override {
    return cs_->ExtensionsV1beta1()->ReplicaSets(ns).Delete(name, nullptr);
  }
  Error PatchReplicaSet(const std::string& ns, const std::string& name, const std::string& patch) override {
    return RealRSControl(cs_).PatchReplicaSet(ns, name, patch);
  }
  Error PatchPod(const std::string& ns, const std::string& name, const std::string& patch) override {
    // The call returns the patched pod and an error; only the error is passed on.
    return cs_->CoreV1()->Pods(ns).Patch(name, client::corvane::typed::kStrategicMergePatch, patch).second;
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

// Claim patches go through the deployment client too.
class ClientRSControl final : public RSControlInterface {
 public:
  // Shares ownership of the client, so the claim path writes through the same object as the rest
  // of the controller, including one handed in through Options.
  explicit ClientRSControl(std::shared_ptr<DeploymentClient> api) : api_(std::move(api)) {}
  Error PatchReplicaSet(const std::string& ns, const std::string& name, const std::string& patch) override {
    return api_->PatchReplicaSet(ns, name, patch);
  }

 private:
  std::shared_ptr<DeploymentClient> api_;
};

}  // namespace

std::shared_ptr<DeploymentClient> NewDeploymentClient(std::shared_ptr<client::corvane::Clientset> cs) {
  return std::make_shared<ClientsetDeploymentClient>(std::move(cs));
}

// Old sets come first in their own order and the new one last. A missing new set is left out, so
// the result holds no null for it.
std::vector<RSRef> DeploymentController::RolloutSets::All() const {
  std::vector<RSRef> all = old;
  if (new_rs) all.push_back(new_rs);
  return all;
}

// Builds the controller and only then registers its handlers, because the weak reference they hold
// needs a finished shared_ptr, which does not exist inside the constructor.
std::shared_ptr<DeploymentController> DeploymentController::New(client::informers::SharedInformerFactory& factory,
                                                                std::shared_ptr<client::corvane::Clientset> client,
                                                                Options options) {
  auto c = std::make_shared<DeploymentController>(factory, std::move(client), std::move(options));
  std::weak_ptr<DeploymentController> weak = c;
  // Handlers hold the controller weakly, so a registered handler does not keep it alive. An event
  // that arrives after its end does nothing, and a successful lock keeps the controller alive
  // until the handler returns.
  auto with = [weak](auto f) {
    return [weak, f](auto&&... args) {
      if (auto self = weak.lock()) ((*self).*f)(args...);
    };
  };
  auto ext = factory.Extensions().V1beta1();
  auto dh = std::make_shared<cache::ResourceEventHandlerFuncs>();
  dh->AddFunc = with(&DeploymentController::AddDeployment);
  dh->UpdateFunc = with(&DeploymentController::UpdateDeployment);
  dh->DeleteFunc = with(&DeploymentController::DeleteDeployment);
  ext.Deployments().Informer()->AddEventHandler(dh);
  auto rh = std::make_shared<cache::ResourceEventHandlerFuncs>();
  rh->AddFunc = with(&DeploymentController::AddReplicaSet);
  rh->UpdateFunc = with(&DeploymentController::UpdateReplicaSet);
  rh->DeleteFunc = with(&DeploymentController::DeleteReplicaSet);
  ext.ReplicaSets().Informer()->AddEventHandler(rh);
  // Pods are watched for deletion only: the one pod event acted on is the last pod of a Recreate
  // deployment going away.
  auto ph = std::make_shared<cache::ResourceEventHandlerFuncs>();
  ph->DeleteFunc = with(&DeploymentController::DeletePod);
  factory.Core().V1().Pods().Informer()->AddEventHandler(ph);
  return c;
}

DeploymentController::DeploymentController(client::informers::SharedInformerFactory& factory,
                                           std::shared_ptr<client::corvane::Clientset> client, Options options)
    : client_(std::move(client)),
      clock_(options.clock ? options.clock : &base::clock::RealClock::Get()),
      d_lister_(factory.Extensions().V1beta1().Deployments().Lister()),
      rs_lister_(factory.Extensions().V1beta1().ReplicaSets().Lister()),
      pod_lister_(factory.Core().V1().Pods().Lister()),
      // Delayed re-checks wait on the controller's clock.
      queue_(std::make_shared<client::util::workqueue::RateLimitingQueue>(
          client::util::workqueue::DefaultControllerRateLimiter(), "deployment", clock_)) {
  RegisterRateLimiterMetric("deployment_controller", client_.get());
  // A recorder passed in is used alone, and events_ then stays unfilled; otherwise events_ keeps
  // the broadcaster that the destructor shuts down.
  if (options.recorder) {
    recorder_ = std::move(options.recorder);
  } else {
    events_ = ::unicorv::client::corvane::events::NewEventRecording(client_, "deployment-controller");
    recorder_ = events_.recorder;
  }
  api_ = options.api ? std::move(options.api) : NewDeploymentClient(client_);
  // Must follow the choice of api_, since it is built over that client.
  rs_control_ = std::make_shared<ClientRSControl>(api_);
  for (auto inf : {factory.Extensions().V1beta1().Deployments().Informer(),
                   factory.Extensions().V1beta1().ReplicaSets().Informer(), factory.Core().V1().Pods().Informer()}) {
    // Start hands these checks to the workers' set-up; there is one for each of the three
    // informers whose listers a sync reads.
    synced_.push_back([inf] { return inf->HasSynced(); });
  }
}

// Shutting the queue down makes Get come back empty, which ends the worker loops. The broadcaster
// is tested first because it is missing when a recorder was passed in.
DeploymentController::~DeploymentController() {
  queue_->ShutDown();
  if (events_.broadcaster) events_.broadcaster->Shutdown();
}

// Splits the clock's nanoseconds since the epoch into whole seconds and the rest: 1500000000
// becomes 1 second and 500000000 nanoseconds.
metav1::Time DeploymentController::Now() const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
  return metav1::Time::Unix(ns / 1000000000, ns % 1000000000);
}

void DeploymentController::Enqueue(const cache::Item& obj) {
  controller::EnqueueKey(*queue_, obj, controller::KeyLineForm::kSource);
}

// The key has the form that Sync splits again, so a deployment reached through a replica set or
// pod is queued under its own name.
void DeploymentController::EnqueueKey(const Deployment& d) {
  queue_->Add(d.ObjectMeta.Namespace + "/" + d.ObjectMeta.Name);
}

void DeploymentController::AddDeployment(const cache::Item& obj) {
  if (auto d = ObjectOf<Deployment>(obj)) {
    UNICORV_V(4)("Adding deployment {}", d->ObjectMeta.Name);
  }
  Enqueue(obj);
}

// Old and new are not compared, so an update that changes nothing also queues a sync. The old
// object serves only the log line.
void DeploymentController::UpdateDeployment(const cache::Item& old_obj, const cache::Item& cur_obj) {
  if (auto d = ObjectOf<Deployment>(old_obj)) {
    UNICORV_V(4)("Updating deployment {}", d->ObjectMeta.Name);
  }
  Enqueue(cur_obj);
}

// The item may be a tombstone, left when the informer missed the deletion itself. The key is still
// queued; the sync then finds no deployment in the lister and ends without error.
void DeploymentController::DeleteDeployment(const cache::Item& obj) {
  auto d = ObjectOrTombstone<Deployment>(obj, "Deployment");
  if (!d) return;
  UNICORV_V(4)("Deleting deployment {}", d->ObjectMeta.Name);
  EnqueueKey(*d);
}

// Looks the owner up by name and then insists on the UID. A deployment deleted and created again
// under the same name has a new UID, so the replica sets of the first are not credited to the
// second. Null covers a wrong kind, a failed lookup and a UID mismatch alike.
std::shared_ptr<const Deployment> DeploymentController::ResolveControllerRef(const std::string& ns,
                                                                             const metav1::OwnerReference& ref) {
  if (ref.Kind != kKind.Kind) return nullptr;
  auto [d, err] = d_lister_.Deployments(ns).Get(ref.Name);
  if (err || !d || d->ObjectMeta.UID != ref.UID) return nullptr;
  return d;
}

// Serves replica sets without a controller. A lookup error counts as no match, and with several
// matches the whole list is returned, though the log line names only the first.
std::vector<std::shared_ptr<const Deployment>> DeploymentController::DeploymentsForReplicaSet(const ReplicaSet& rs) {
  auto [list, err] = d_lister_.GetDeploymentsForReplicaSet(rs);
  if (err || list.empty()) return {};
  if (list.size() > 1) {
    UNICORV_V(4)("user error! more than one deployment is selecting replica set {}/{} with labels: {}, returning {}/{}",
                 rs.ObjectMeta.Namespace, rs.ObjectMeta.Name,
                 ::unicorv::pkg::api::validation::StringMapLiteral(rs.ObjectMeta.Labels), list[0]->ObjectMeta.Namespace,
                 list[0]->ObjectMeta.Name);
  }
  return list;
}

void DeploymentController::AddReplicaSet(const cache::Item& obj) {
  auto rs = ObjectOf<ReplicaSet>(obj);
  if (!rs) return;
  // A replica set may already be marked for deletion when it is first seen, for example after a
  // restart, so it is treated as deleted.
  if (rs->ObjectMeta.DeletionTimestamp) {
    DeleteReplicaSet(obj);
    return;
  }
  // A set with a controller concerns that owner alone. If the owner cannot be resolved nothing is
  // queued, and the label match below is not tried, because another deployment may not take over
  // an owned set.
  if (const auto* ref = GetControllerOf(rs->ObjectMeta)) {
    if (auto d = ResolveControllerRef(rs->ObjectMeta.Namespace, *ref)) {
      UNICORV_V(4)("ReplicaSet {} added.", rs->ObjectMeta.Name);
      EnqueueKey(*d);
    }
    return;
  }
  auto owners = DeploymentsForReplicaSet(*rs);
  if (owners.empty()) return;
  UNICORV_V(4)("Orphan ReplicaSet {} added.", rs->ObjectMeta.Name);
  // Each deployment that matches is queued, since it is the sync that claims the orphan.
  for (const auto& d : owners) EnqueueKey(*d);
}

void DeploymentController::UpdateReplicaSet(const cache::Item& old_obj, const cache::Item& cur_obj) {
  auto old = ObjectOf<ReplicaSet>(old_obj);
  auto cur = ObjectOf<ReplicaSet>(cur_obj);
  // Equal resource versions mean the same object was delivered again, as in a periodic resync, so
  // there is nothing to do.
  if (!old || !cur || old->ObjectMeta.ResourceVersion == cur->ObjectMeta.ResourceVersion) return;
  const auto* cur_ref = GetControllerOf(cur->ObjectMeta);
  const auto* old_ref = GetControllerOf(old->ObjectMeta);
  // The first test settles the cases where just one side has a controller. Past it both are null
  // or both are set, so checking cur_ref alone is enough before reading both.
  bool ref_changed = (cur_ref == nullptr) != (old_ref == nullptr) || (cur_ref && *cur_ref != *old_ref);
  // The former owner must hear of its loss too, and it is resolved from the old reference because
  // the current object no longer names it.
  if (ref_changed && old_ref) {
    if (auto d = ResolveControllerRef(old->ObjectMeta.Namespace, *old_ref)) EnqueueKey(*d);
  }
  if (cur_ref) {
    if (auto d = ResolveControllerRef(cur->ObjectMeta.Namespace, *cur_ref)) {
      UNICORV_V(4)("ReplicaSet {} updated.", cur->ObjectMeta.Name);
      EnqueueKey(*d);
    }
    return;
  }
  // An orphan can only gain a matching deployment when its labels change or its controller was
  // just removed. Other updates, such as status changes, are dropped here to spare the queue.
  if (cur->ObjectMeta.Labels == old->ObjectMeta.Labels && !ref_changed) return;
  auto owners = DeploymentsForReplicaSet(*cur);
  if (owners.empty()) return;
  UNICORV_V(4)("Orphan ReplicaSet {} updated.", cur->ObjectMeta.Name);
  for (const auto& d : owners) EnqueueKey(*d);
}

void DeploymentController::DeleteReplicaSet(const cache::Item& obj) {
  auto rs = ObjectOrTombstone<ReplicaSet>(obj, "ReplicaSet");
  if (!rs) return;
  const auto* ref = GetControllerOf(rs->ObjectMeta);
  // An orphan's deletion changes nothing for any deployment, so it is ignored.
  if (!ref) return;
  if (auto d = ResolveControllerRef(rs->ObjectMeta.Namespace, *ref)) {
    UNICORV_V(4)("ReplicaSet {} deleted.", rs->ObjectMeta.Name);
    EnqueueKey(*d);
  }
}

// Climbs from the pod to its replica set and from there to the deployment, checking the UID at
// both steps. Null means that a link is missing or points to an object that has been replaced.
std::shared_ptr<const Deployment> DeploymentController::DeploymentForPod(const v1::Pod& pod) {
  const auto* ref = GetControllerOf(pod.ObjectMeta);
  if (!ref || ref->Kind != "ReplicaSet") return nullptr;
  auto [rs, err] = rs_lister_.ReplicaSets(pod.ObjectMeta.Namespace).Get(ref->Name);
  if (err || !rs || rs->ObjectMeta.UID != ref->UID) {
    UNICORV_V(4)("Cannot get replicaset {} for pod {}: {}", base::strings::Quote(ref->Name),
                 base::strings::Quote(pod.ObjectMeta.Name), err.Text());
    return nullptr;
  }
  const auto* owner = GetControllerOf(rs->ObjectMeta);
  return owner ? ResolveControllerRef(rs->ObjectMeta.Namespace, *owner) : nullptr;
}

void DeploymentController::DeletePod(const cache::Item& obj) {
  auto pod = ObjectOrTombstone<v1::Pod>(obj, "pod");
  if (!pod) return;
  UNICORV_V(4)("Pod {} deleted.", pod->ObjectMeta.Name);
  auto d = DeploymentForPod(*pod);
  // Only Recreate waits for pods to disappear before it goes on, so other strategies need no sync
  // from here.
  if (!d || d->Spec.Strategy.Type != util::kRecreateStrategy) return;
  auto [sets, err] = ReplicaSetsForDeployment(*d);
  if (err) return;
  auto [pods, perr] = PodMapFor(*d, sets);
  if (perr) return;
  size_t n = 0;
  // The map has an entry for each claimed set even when that set has no pods, so its size says
  // nothing and the lists must be added up. With two sets holding 0 and 1 pods the sum is 1 and
  // the deployment keeps waiting.
  for (const auto& [uid, list] : pods) n += list.size();
  if (n == 0) EnqueueKey(*d);
}

std::pair<std::vector<RSRef>, Error> DeploymentController::ReplicaSetsForDeployment(const Deployment& d) {
  const auto& ns = d.ObjectMeta.Namespace;
  // Lists the whole namespace instead of filtering by selector, so the ref manager also sees sets
  // that the deployment owns but whose labels no longer match.
  auto [all, err] = rs_lister_.ReplicaSets(ns).List(machinery::labels::Selector::Everything());
  if (err) return {{}, err};
  auto sel = metav1::LabelSelectorAsSelector(d.Spec.Selector ? &*d.Spec.Selector : nullptr);
  if (!sel.ok()) {
    return {{}, Errorf(fmt::format("deployment {}/{} has invalid label selector: {}", ns, d.ObjectMeta.Name,
                                   sel.status().message()))};
  }
  std::string name = d.ObjectMeta.Name, uid = d.ObjectMeta.UID;
  // Reads the deployment through the API client and not from the cache, which may lag behind. The
  // UID check stops a claim in the name of a deployment that has since been deleted and created
  // again under the same name.
  auto fetch = [this, ns, name, uid]() -> base::Result<metav1::ObjectMeta> {
    auto [fresh, err] = api_->GetDeployment(ns, name);
    if (err) return err.ToStatus();
    if (fresh.ObjectMeta.UID != uid) {
      return base::FailedPrecondition(fmt::format("original Deployment {}/{} is gone: got uid {}, wanted {}", ns, name,
                                                  fresh.ObjectMeta.UID, uid));
    }
    return fresh.ObjectMeta;
  };
  ReplicaSetControllerRefManager m(rs_control_.get(), {d.ObjectMeta, kKind}, *sel, RecheckDeletionTimestamp(fetch));
  return m.ClaimReplicaSets(all);
}

// Groups the selected pods by the UID of the replica set that controls them. Pods without a
// controller, or with one outside `sets`, are left out even if their labels match.
std::pair<PodMap, Error> DeploymentController::PodMapFor(const Deployment& d, const std::vector<RSRef>& sets) {
  auto sel = metav1::LabelSelectorAsSelector(d.Spec.Selector ? &*d.Spec.Selector : nullptr);
  if (!sel.ok()) return {{}, Error(sel.status())};
  auto [pods, err] = pod_lister_.Pods(d.ObjectMeta.Namespace).List(*sel);
  if (err) return {{}, err};
  PodMap m;
  // Indexing creates an empty list for each set. The loop below uses find and never adds an entry,
  // so the keys are exactly the UIDs of `sets`.
  for (const auto& rs : sets) m[rs->ObjectMeta.UID];
  for (const auto& p : pods) {
    const auto* ref = GetControllerOf(p->ObjectMeta);
    if (!ref) continue;
    auto it = m.find(ref->UID);
    if (it != m.end()) it->second.push_back(p);
  }
  return {std::move(m), {}};
}

std::shared_ptr<StartedWorkers> DeploymentController::Start(int workers, std::stop_token stop) {
  return StartWorkers({.starting = "Starting deployment controller",
                       .shutting = "Shutting down deployment controller",
                       .cache = "deployment",
                       .workers = workers,
                       .synced = synced_,
                       .loops = {{queue_, [this] { return ProcessNextWorkItem(); }}}},
                      stop);
}

// Blocks until the started workers have ended.
void DeploymentController::Run(int workers, std::stop_token stop) { Start(workers, stop)->Wait(); }

bool DeploymentController::ProcessNextWorkItem() {
  auto key = queue_->Get();
  // No key means that the queue was shut down; false tells the loop to stop.
  if (!key) return false;
  // The outcome is handled before Done, so a retry is already booked while the key still counts as
  // in work.
  HandleErr(Sync(*key), *key);
  queue_->Done(*key);
  return true;
}

void DeploymentController::HandleErr(const Error& err, const std::string& key) {
  if (!err) {
    // Clears the failure count, so the next failure starts again from the shortest pause.
    queue_->Forget(key);
    return;
  }
  UNICORV_V(2)("Error syncing deployment {}: {}", key, err.Text());
  // The count does not yet include this failure: it is 0 at the first one and reaches 15 at the
  // sixteenth in a row, the first to be reported as an event.
  if (queue_->NumRequeues(key) >= kMaxRetries) {
    // Never dropped: the rate limiter caps the pause, and the failure is
    // told on the deployment where its owner looks.
    HandleError(fmt::format("deployment {} keeps failing: {}", base::strings::Quote(key), err.Text()));
    auto nn = cache::SplitMetaNamespaceKey(key);
    if (nn.ok()) {
      if (auto [d, lerr] = d_lister_.Deployments(nn->ns).Get(nn->name); !lerr && d) {
        // The lister's object is shared with other readers, so the kind and version that the event
        // refers to are set on a copy. If the deployment is gone from the cache, only the log line
        // is left.
        Deployment copy = *d;
        copy.TypeMeta.APIVersion = APIVersionOf(kKind);
        copy.TypeMeta.Kind = kKind.Kind;
        recorder_->Eventf(machinery::runtime::Object::From(copy), record::kEventTypeWarning, "SyncFailed",
                          "Error syncing deployment: {}", err.Text());
      }
    }
  }
  queue_->AddRateLimited(key);
}

// Performs one pass over a deployment, where the order of the steps decides which course wins.
// Most courses return straight away, so a pass takes one of them and later steps wait for another
// sync. An error returned here leads to a retry.
Error DeploymentController::Sync(const std::string& key) {
  UNICORV_V(4)("Started syncing deployment {} ({})", base::strings::Quote(key), Now().String());
  FinishedSyncingLog finished("deployment", key, clock_);

  auto nn = cache::SplitMetaNamespaceKey(key);
  if (!nn.ok()) return Error(nn.status());
  auto [cached, err] = d_lister_.Deployments(nn->ns).Get(nn->name);
  // A deleted deployment counts as success, so its key is forgotten instead of retried.
  if (apierrors::IsNotFound(err)) {
    UNICORV_V(2)("Deployment {} has been deleted", key);
    return {};
  }
  if (err) return err;
  Deployment d = *cached;  // the cached object is never changed

  // A selector that is present but empty matches everything, so going on would let this deployment
  // claim every replica set it could in the namespace. The pass warns and ends without error, as a
  // retry could not help until the spec changes.
  if (d.Spec.Selector && d.Spec.Selector->MatchLabels.empty() && d.Spec.Selector->MatchExpressions.empty()) {
    Deployment copy = d;
    copy.TypeMeta.APIVersion = APIVersionOf(kKind);
    copy.TypeMeta.Kind = kKind.Kind;
    recorder_->Event(machinery::runtime::Object::From(copy), record::kEventTypeWarning, "SelectingAll",
                     "This deployment is selecting all pods. A non-empty selector is required.");
    // Marks the spec as seen, once per generation: with generation 3 and 2 observed, 3 is written,
    // and the next pass finds them equal and skips the write. A failed write is ignored here.
    if (d.Status.ObservedGeneration < d.ObjectMeta.Generation) {
      d.Status.ObservedGeneration = d.ObjectMeta.Generation;
      (void)WriteStatus(&d);
    }
    return {};
  }
  // The erase count tells whether the annotation was there, so deployments without it cost no
  // extra write.
  if (d.ObjectMeta.Annotations.erase(util::kOverlapAnnotation) > 0) {
    if (Error e = WriteStatus(&d)) {
      return Errorf(fmt::format("couldn't remove obsolete overlap annotation from deployment {}: {}", key, e.Text()));
    }
  }
  auto [sets, claim_err] = ReplicaSetsForDeployment(d);
  if (claim_err) return claim_err;
  // Needs the claimed sets from the step above, because pods are grouped only under those.
  auto [pods, pod_err] = PodMapFor(d, sets);
  if (pod_err) return pod_err;

  // Stands before the labelling, scaling and strategy steps, so none of them is started for a
  // deployment that is being deleted.
  if (d.ObjectMeta.DeletionTimestamp) return SyncStatusOnly(&d, sets);
  auto [labelled, label_err] = AddHashKeys(d, sets);
  if (label_err) return label_err;
  if (!labelled) return {};  // back once the replica set controller caught up
  sets = std::move(*labelled);
  // Skipped while a rollback is requested, so the history cleanup does not delete old sets ahead
  // of it. The false argument asks for no new replica set to be created at this point.
  if (!d.Spec.RollbackTo) {
    auto [rs, e] = GetAllReplicaSetsAndSyncRevision(&d, sets, false);
    if (e) return e;
    // The steps below look the new replica set up again: they must see what
    // was just written to it, or they write it again from the stale cached
    // copy and fail on its old resource version.
    if (rs.new_rs) {
      for (auto& s : sets) {
        // Matching by UID swaps only the written set and leaves the others and their order alone.
        // The pod map stays valid, since it is keyed by UID as well.
        if (s->ObjectMeta.UID == rs.new_rs->ObjectMeta.UID) s = rs.new_rs;
      }
    }
    (void)CleanupDeployment(rs.old, d);
  }
  // Runs ahead of the paused check so that both pausing and resuming can be recorded in the
  // conditions.
  if (Error e = CheckPausedConditions(&d)) return e;
  // Paused comes before rollback, so a rollback requested on a paused deployment waits until it is
  // resumed, while scaling still goes through.
  if (d.Spec.Paused) return SyncScale(&d, sets);
  if (d.Spec.RollbackTo) return Rollback(&d, sets);
  auto [scaling, scale_err] = IsScalingEvent(&d, sets);
  if (scale_err) return scale_err;
  // A changed replica count is dealt with before the strategy runs, so the rollout carries on from
  // the scaled sets in a later sync.
  if (scaling) return SyncScale(&d, sets);
  // Only this strategy is given the pod map, because it has to know that the old pods are gone
  // before it fills the new set.
  if (d.Spec.Strategy.Type == util::kRecreateStrategy) return RolloutRecreate(&d, sets, pods);
  if (d.Spec.Strategy.Type == util::kRollingUpdateStrategy) return RolloutRolling(&d, sets);
  // Reached for any other strategy text, an empty one included. As an error it is retried and,
  // after enough failures, reported on the deployment.
  return Errorf(fmt::format("unexpected deployment strategy type: {}", d.Spec.Strategy.Type));
}

std::shared_ptr<DeploymentController> NewDeploymentController(client::informers::SharedInformerFactory& factory,
                                                              std::shared_ptr<client::corvane::Clientset> client,
                                                              Options options) {
  return DeploymentController::New(factory, std::move(client), std::move(options));
}

}  // namespace unicorv::pkg::controller::deployment
