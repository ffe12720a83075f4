// The body of the replica controller template; included by the two kinds'
// units, which instantiate it.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/labels/labels.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/runtime.h"
#include "client/listers/lister.h"
#include "client/util/workqueue/parallelizer.h"
#include "client/util/workqueue/rate_limiter.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/controller/replicaset/conditions.h"
#include "pkg/controller/replicaset/replica_set.h"
#include "base/stop.h"
#include "pkg/controller/rate_limiter_metric.h"
#include "pkg/controller/event_items.h"
#include "pkg/controller/worker_runner.h"
#include "server/util/trace/trace.h"

namespace unicorv::pkg::controller::replicaset {

// Builds the controller first and wires the informers to it afterwards, because the callbacks need
// a weak pointer and one exists only once make_shared has returned. The informers therefore don't
// keep the controller alive, and an event that comes after its destruction finds the pointer
// expired and is dropped.
template <typename K>
std::shared_ptr<Controller<K>> Controller<K>::New(std::shared_ptr<cache::SharedIndexInformer> informer,
                                                  typename K::Lister lister,
                                                  std::shared_ptr<cache::SharedIndexInformer> pod_informer,
                                                  client::listers::core::v1::PodLister pod_lister,
                                                  std::shared_ptr<client::corvane::Clientset> client,
                                                  int burst_replicas, Options options,
                                                  std::shared_ptr<ObjectClient<Object>> api) {
  auto c = std::make_shared<Controller>(client, std::move(lister), std::move(pod_lister), burst_replicas,
                                        std::move(options), std::move(api));
  std::weak_ptr<Controller> weak = c;
  // Turns a member function into an informer callback. The lock yields a shared pointer that lives
  // through the call, so the controller can't be destroyed while a handler is still running in it.
  auto with = [weak](auto f) {
    return [weak, f](auto&&... args) {
      if (auto self = weak.lock()) ((*self).*f)(args...);
    };
  };
  auto handlers = std::make_shared<cache::ResourceEventHandlerFuncs>();
  handlers->AddFunc = with(&Controller::Enqueue);
  handlers->UpdateFunc = with(&Controller::UpdateObject);
  // Enqueue serves deletions as well as additions: its key function also accepts tombstones, and
  // the Sync that follows finds nothing in the lister and drops the key's expectations.
  handlers->DeleteFunc = with(&Controller::Enqueue);
  informer->AddEventHandler(handlers);
  // This closure shares ownership of the informer, so the controller keeps the informer alive. It
  // makes no ownership cycle, since the handlers registered above hold the controller weakly.
  c->synced_ = [informer] { return informer->HasSynced(); };
  auto pod_handlers = std::make_shared<cache::ResourceEventHandlerFuncs>();
  pod_handlers->AddFunc = with(&Controller::AddPod);
  pod_handlers->UpdateFunc = with(&Controller::UpdatePod);
  pod_handlers->DeleteFunc = with(&Controller::DeletePod);
  pod_informer->AddEventHandler(pod_handlers);
  c->pods_synced_ = [pod_informer] { return pod_informer->HasSynced(); };
  return c;
}

// Both expectations_ and queue_ are built from clock_. Members are initialised in the order the
// class declares them, not in the order of this list, so clock_ has to stay declared before those
// two. A clock given in the options is kept by address and must outlive the controller.
template <typename K>
Controller<K>::Controller(std::shared_ptr<client::corvane::Clientset> client, typename K::Lister lister,
                          client::listers::core::v1::PodLister pod_lister, int burst_replicas, Options options,
                          std::shared_ptr<ObjectClient<Object>> api)
    : client_(std::move(client)),
      burst_replicas_(burst_replicas),
      clock_(options.clock ? options.clock : &base::clock::RealClock::Get()),
      expectations_(std::make_shared<ControllerExpectations>(clock_)),
      lister_(std::move(lister)),
      pod_lister_(std::move(pod_lister)),
      queue_(std::make_shared<client::util::workqueue::RateLimitingQueue>(
          client::util::workqueue::DefaultControllerRateLimiter(), K::kQueue, clock_)) {
  RegisterRateLimiterMetric(K::kMetricOwner, client_.get());
  // A pod control passed in replaces event recording altogether: events_ then keeps no
  // broadcaster, which is why the destructor tests for one.
  if (options.pod_control) {
    pod_control_ = std::move(options.pod_control);
  } else {
    events_ = ::unicorv::client::corvane::events::NewEventRecording(client_, K::kComponent);
    pod_control_ = std::make_shared<RealPodControl>(client_, events_.recorder);
  }
  api_ = api ? std::move(api) : K::NewClient(client_);
}

template <typename K>
Controller<K>::~Controller() {
  queue_->ShutDown();
  if (events_.broadcaster) events_.broadcaster->Shutdown();
}

// Splits the clock's nanoseconds since the epoch into whole seconds and a remainder: 1500000000 ns
// becomes Unix(1, 500000000). Reading clock_ rather than the system time keeps condition times and
// availability in step with the expectations and the queue's delays.
template <typename K>
metav1::Time Controller<K>::Now() const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
  return metav1::Time::Unix(ns / 1000000000, ns % 1000000000);
}

// Work is handed on as a "namespace/name" key rather than as the object, so Sync reads whatever
// the cache holds when it runs, and several events for one object can merge into one queue entry.
// An object without a key is reported and dropped, as a retry would fail the same way.
template <typename K>
void Controller<K>::Enqueue(const cache::Item& obj) {
  auto key = cache::DeletionHandlingMetaNamespaceKeyFunc(obj);
  if (!key.ok()) {
    controller::HandleError(fmt::format("couldn't get key for object {}: {}", obj.Describe(true), key.status().message()));
    return;
  }
  queue_->Add(*key);
}

template <typename K>
void Controller<K>::EnqueueAfter(const cache::Item& obj, base::clock::Duration d) {
  auto key = cache::DeletionHandlingMetaNamespaceKeyFunc(obj);
  if (!key.ok()) {
    controller::HandleError(fmt::format("couldn't get key for object {}: {}", obj.Describe(true), key.status().message()));
    return;
  }
  queue_->AddAfter(*key, d);
}

// The comparison decides only whether a line is logged; every update is queued, even one that
// leaves the replica count alone. Changes to the selector, the template or the status thus reach
// Sync too, and so do periodic resyncs.
template <typename K>
void Controller<K>::UpdateObject(const cache::Item& old_obj, const cache::Item& new_obj) {
  auto o = controller::ObjectOf<Object>(old_obj);
  auto n = controller::ObjectOf<Object>(new_obj);
  if (o && n && o->Spec.Replicas != n->Spec.Replicas) {
    UNICORV_V(4)("{} {} updated. Desired pod count change: {}->{}", K::kDisplay, n->ObjectMeta.Name,
                 o->Spec.Replicas.value_or(1), n->Spec.Replicas.value_or(1));
  }
  Enqueue(new_obj);
}

// Finds the object an owner reference points at, or null when the kind differs, the lister fails
// or the UID does not match. The UID is needed because an object deleted and created again under
// the same name must not inherit its predecessor's pods.
template <typename K>
typename Controller<K>::ObjectRef Controller<K>::ResolveControllerRef(const std::string& ns,
                                                                      const metav1::OwnerReference& ref) {
  if (ref.Kind != K::Kind().Kind) return nullptr;
  auto [obj, err] = K::Get(lister_, ns, ref.Name);
  if (err || !obj) return nullptr;
  if (obj->ObjectMeta.UID != ref.UID) return nullptr;
  return obj;
}

// Used for pods without an owner, to find who might adopt them. More than one match is reported
// but all are returned, so each gets a sync; a lister error counts as no match.
template <typename K>
std::vector<typename Controller<K>::ObjectRef> Controller<K>::ControllersForPod(const v1::Pod& pod) {
  auto [list, err] = K::ForPod(lister_, pod);
  if (err) return {};
  if (list.size() > 1) {
    controller::HandleError(fmt::format("user error! more than one {} is selecting pods with labels: {}",
                                        K::Kind().Kind, machinery::labels::MapText(pod.ObjectMeta.Labels)));
  }
  return list;
}

template <typename K>
void Controller<K>::AddPod(const cache::Item& obj) {
  auto pod = controller::ObjectOf<v1::Pod>(obj);
  if (!pod) return;
  // A pod can already be terminating when the informer first shows it, for instance after a
  // restart. It must not count as an awaited creation, so it takes the deletion path.
  if (pod->ObjectMeta.DeletionTimestamp) {
    DeletePod(obj);
    return;
  }
  if (const auto* ref = GetControllerOf(pod->ObjectMeta)) {
    auto owner = ResolveControllerRef(pod->ObjectMeta.Namespace, *ref);
    if (!owner) return;
    auto key = pod->ObjectMeta.Namespace + "/" + owner->ObjectMeta.Name;
    UNICORV_V(4)("Pod {} created.", pod->ObjectMeta.Name);
    // The expectation is lowered before the key is queued. In the other order a worker could take
    // the key at once, find the creation still outstanding and skip the scaling, with no further
    // event to make it look again.
    expectations_.CreationObserved(key);
    queue_->Add(key);
    return;
  }
  // No expectation is lowered for an orphan: the pods that ManageReplicas creates carry an owner
  // reference, so this one isn't among those awaited. The matching objects are queued so that
  // their syncs may adopt it.
  auto owners = ControllersForPod(*pod);
  if (owners.empty()) return;
  UNICORV_V(4)("Orphan Pod {} created.", pod->ObjectMeta.Name);
  for (const auto& o : owners) queue_->Add(o->ObjectMeta.Namespace + "/" + o->ObjectMeta.Name);
}

template <typename K>
void Controller<K>::UpdatePod(const cache::Item& old_obj, const cache::Item& new_obj) {
  auto cur = controller::ObjectOf<v1::Pod>(new_obj);
  auto old = controller::ObjectOf<v1::Pod>(old_obj);
  if (!cur || !old) return;
  // An equal resource version means that a resync delivered the same pod again, so there is
  // nothing to react to.
  if (cur->ObjectMeta.ResourceVersion == old->ObjectMeta.ResourceVersion) return;
  bool labels_changed = cur->ObjectMeta.Labels != old->ObjectMeta.Labels;
  if (cur->ObjectMeta.DeletionTimestamp) {
    // A pod being deleted gracefully counts as deleted at once.
    DeletePod(new_obj);
    // DeletePod goes by the owner reference, so passing the old copy as well reaches a former
    // owner if the reference changed along with the labels.
    if (labels_changed) DeletePod(old_obj);
    return;
  }
  const auto* cur_ref = GetControllerOf(cur->ObjectMeta);
  const auto* old_ref = GetControllerOf(old->ObjectMeta);
  // True when just one side has an owner, or when both have one and they differ. The first test
  // short-circuits if old_ref alone is null, so the second can dereference it.
  bool ref_changed = (cur_ref == nullptr) != (old_ref == nullptr) || (cur_ref && *cur_ref != *old_ref);
  // The former owner is queued too, since it now has one pod fewer and may need to create a
  // replacement.
  if (ref_changed && old_ref) {
    if (auto o = ResolveControllerRef(old->ObjectMeta.Namespace, *old_ref)) {
      queue_->Add(o->ObjectMeta.Namespace + "/" + o->ObjectMeta.Name);
    }
  }
  if (cur_ref) {
    auto o = ResolveControllerRef(cur->ObjectMeta.Namespace, *cur_ref);
    // A pod whose owner can't be resolved is not treated as an orphan: it still has a controller
    // reference, so nobody else may adopt it.
    if (!o) return;
    auto key = o->ObjectMeta.Namespace + "/" + o->ObjectMeta.Name;
    UNICORV_V(4)("Pod {} updated.", cur->ObjectMeta.Name);
    queue_->Add(key);
    // Becoming available is a matter of time passing and brings no pod event of its own, so the
    // step from not ready to ready is the moment to schedule another look.
    if (!api::helper::IsPodReady(*old) && api::helper::IsPodReady(*cur) && o->Spec.MinReadySeconds > 0) {
      UNICORV_V(2)("{} {} will be enqueued after {}s for availability check", K::Kind().Kind,
                   base::strings::Quote(o->ObjectMeta.Name), o->Spec.MinReadySeconds);
      // One second more than the minimum, so the pod is available by then.
      queue_->AddAfter(key, std::chrono::seconds(o->Spec.MinReadySeconds + 1));
    }
    return;
  }
  // An orphan matters only when its labels or its owner changed. With both unchanged, the same
  // objects match as before and have been queued already.
  if (labels_changed || ref_changed) {
    auto owners = ControllersForPod(*cur);
    if (owners.empty()) return;
    UNICORV_V(4)("Orphan Pod {} updated.", cur->ObjectMeta.Name);
    for (const auto& o : owners) queue_->Add(o->ObjectMeta.Namespace + "/" + o->ObjectMeta.Name);
  }
}

// Accepts a pod or the tombstone an informer gives when it missed the deletion itself. The owner's
// expectation is lowered by pod key, the same key ManageReplicas registered, and before queuing,
// for the reason given in AddPod. An orphan's deletion changes nobody's replica count and is
// ignored.
template <typename K>
void Controller<K>::DeletePod(const cache::Item& obj) {
  auto pod = controller::ObjectOrTombstone<v1::Pod>(obj, "couldn't get object from tombstone {:+}",
                                                    "tombstone contained object that is not a pod {}");
  if (!pod) return;
  const auto* ref = GetControllerOf(pod->ObjectMeta);
  if (!ref) return;
  auto owner = ResolveControllerRef(pod->ObjectMeta.Namespace, *ref);
  if (!owner) return;
  auto key = owner->ObjectMeta.Namespace + "/" + owner->ObjectMeta.Name;
  UNICORV_V(4)("Pod {}/{} deleted through {}.", pod->ObjectMeta.Namespace, pod->ObjectMeta.Name,
               machinery::util::runtime::GetCaller());
  expectations_.DeletionObserved(key, PodKey(*pod));
  queue_->Add(key);
}

// Hands both caches' sync checks to the workers: syncing against a half-filled pod cache would see
// too few pods and create surplus ones. The loop captures a bare this, so the controller has to
// outlive the workers it starts.
template <typename K>
std::shared_ptr<StartedWorkers> Controller<K>::Start(int workers, std::stop_token stop) {
  return StartWorkers({.starting = K::kStarting,
                       .shutting = K::kShutting,
                       .cache = K::kCacheName,
                       .workers = workers,
                       .synced = {pods_synced_, synced_},
                       .loops = {{queue_,
                                  [this] {
                                    if (ProcessNextWorkItem()) return true;
                                    if constexpr (!K::kWrapSyncError) {
                                      base::LogInfo("replication controller worker shutting down");
                                    }
                                    return false;
                                  }}}},
                      stop);
}

template <typename K>
void Controller<K>::Run(int workers, std::stop_token stop) {
  Start(workers, stop)->Wait();
}

template <typename K>
bool Controller<K>::ProcessNextWorkItem() {
  if constexpr (!K::kWrapSyncError) {
    // The replication manager puts a failed key back before it reports the
    // error, so the retry is scheduled even while the report pauses.
    auto key = queue_->Get();
    if (!key) return false;
    // Marks the key done on every way out of this block. The queue holds back a key added again
    // while it is being processed, so a missed Done would block that object for good. The guard
    // refers to the string in key and is declared after it, so it is destroyed first.
    struct Done {
      client::util::workqueue::RateLimitingInterface& queue;
      const std::string& key;
      ~Done() { queue.Done(key); }
    } done{*queue_, *key};
    if (Error err = Sync(*key)) {
      queue_->AddRateLimited(*key);
      machinery::util::runtime::HandleError(err.ToStatus());
    } else {
      // Clears the key's failure count, so that a later failure starts again from the shortest
      // delay.
      queue_->Forget(*key);
    }
    return true;
  }
  return controller::ProcessNextWorkItem(
      *queue_, [this](const std::string& key) { return Sync(key); },
      [](const std::string& key, const Error& err) {
        return SyncFailure(fmt::format("Sync {} failed with {}", base::strings::Quote(key), err.Text()));
      });
}

// Brings one object's pods and status in line with its spec. A returned error makes
// ProcessNextWorkItem retry the key with a growing delay, so outcomes that a retry can't improve,
// such as a deleted object or an unusable selector, return success instead.
template <typename K>
Error Controller<K>::Sync(const std::string& key) {
  std::optional<server::util::trace::Trace> trace;
  if constexpr (K::kTrace != nullptr) trace.emplace(K::kTrace + key, clock_);
  auto step = [&trace](const char* what) {
    if (trace) trace->Step(what);
  };
  // Declared before the finishing line, so logged after it.
  struct LogIfLong {
    std::optional<server::util::trace::Trace>& trace;
    // Runs on every return path. It holds a reference to trace, which is declared earlier and so
    // is still alive here.
    ~LogIfLong() {
      if (trace) trace->LogIfLong(std::chrono::milliseconds(250));
    }
  } log_if_long{trace};
  FinishedSyncingLog finished(K::kWrapSyncError ? "replica set" : "controller", key, clock_);

  auto nn = cache::SplitMetaNamespaceKey(key);
  if (!nn.ok()) return Error(nn.status());
  auto [cached, err] = K::Get(lister_, nn->ns, nn->name);
  // This test comes before the general error check because a missing object is a normal end. Its
  // expectations go too; otherwise a new object of the same name would start out blocked by them.
  if (machinery::api::errors::IsNotFound(err)) {
    if constexpr (K::kDeletedAtInfo) {
      base::LogInfo("Replication Controller has been deleted {}", key);
    } else {
      UNICORV_V(4)("ReplicaSet has been deleted {}", key);
    }
    expectations_.DeleteExpectations(key);
    return {};
  }
  if (err) return err;
  step("ReplicationController restored");
  // Must be read before the pods are listed. Were it the other way round, a creation observed
  // between the two steps would satisfy the expectations while the list still lacked that pod, and
  // a surplus one would be created.
  bool need_sync = expectations_.SatisfiedExpectations(key);
  step("Expectations restored");
  auto selector = K::SelectorOf(*cached);
  if (!selector.ok()) {
    controller::HandleError("Error converting pod selector to selector: " + selector.status().message());
    return {};
  }
  // Lists the whole namespace rather than just the pods the selector matches, so the ref manager
  // also sees pods this object owns whose labels have since changed, and can release them.
  auto [all, list_err] = pod_lister_.Pods(nn->ns).List(machinery::labels::Selector::Everything());
  if (list_err) return list_err;
  auto active = FilterActivePods(all);

  // Adopt only while the object the cache shows is still the one stored.
  const std::string cached_uid = cached->ObjectMeta.UID;
  // Reads the object through the API rather than from the cache, which may lag behind a deletion
  // and recreation. The name and UID are captured by value, and a different UID fails the claim
  // and with it the sync.
  auto fetch = [this, ns = nn->ns, name = nn->name, cached_uid]() -> base::Result<metav1::ObjectMeta> {
    auto [fresh, err] = api_->Get(ns, name);
    if (err) return err.ToStatus();
    if (fresh.ObjectMeta.UID != cached_uid) {
      return base::Status(base::Code::kFailedPrecondition,
                          fmt::format("original {} {}/{} is gone: got uid {}, wanted {}", K::Kind().Kind, ns, name,
                                      fresh.ObjectMeta.UID, cached_uid));
    }
    return fresh.ObjectMeta;
  };
  PodControllerRefManager manager(pod_control_.get(), {cached->ObjectMeta, K::Kind()}, *selector,
                                  RecheckDeletionTimestamp(fetch));
  auto [claimed, claim_err] = manager.ClaimPods(active);
  if (claim_err) return claim_err;

  Error manage_err;
  // With expectations outstanding the cached pods don't yet reflect the last round, so scaling
  // waits while the status is still refreshed. The error is kept rather than returned here, so
  // that CalculateStatus can record it as a condition first.
  if (need_sync && !cached->ObjectMeta.DeletionTimestamp) manage_err = ManageReplicas(claimed, *cached);
  step("manageReplicas done");

  Object copy = *cached;  // the cached object is never changed
  auto status = CalculateStatus(copy, claimed, manage_err);
  auto [updated, update_err] = UpdateStatus(copy, std::move(status));
  if (update_err) return update_err;
  int32_t desired = updated.Spec.Replicas.value_or(1);
  // All pods are ready but some haven't been so for long enough, and no event will tell when they
  // have. With 1 desired, 1 ready, 0 available and MinReadySeconds 10, the key returns after 10
  // seconds. After a manage error the retry covers this.
  if (!manage_err && updated.Spec.MinReadySeconds > 0 && updated.Status.ReadyReplicas == desired &&
      updated.Status.AvailableReplicas != desired) {
    queue_->AddAfter(key, std::chrono::seconds(updated.Spec.MinReadySeconds));
  }
  return manage_err;
}

// Creates or deletes at most burst_replicas_ pods in one pass. With no pods, 5 desired and a burst
// of 2, diff is -5 and n is 2; the remaining 3 wait for later syncs, which the pod events trigger.
// Returns the first error, or none if the count already fits.
template <typename K>
Error Controller<K>::ManageReplicas(const std::vector<PodRef>& pods, const Object& obj) {
  const std::string& ns = obj.ObjectMeta.Namespace;
  const std::string& name = obj.ObjectMeta.Name;
  int32_t desired = obj.Spec.Replicas.value_or(1);
  int diff = static_cast<int>(pods.size()) - desired;
  const std::string key = ns + "/" + name;
  const std::string qns = base::strings::Quote(ns), qname = base::strings::Quote(name);
  // Events and created-by references name the kind and version.
  Object parent_copy = obj;
  parent_copy.TypeMeta.APIVersion = APIVersionOf(K::Kind());
  parent_copy.TypeMeta.Kind = K::Kind().Kind;
  auto parent_obj = machinery::runtime::Object::From(parent_copy);
  // Holds pointers to the two locals above, so it is valid only within this call; the parallel
  // calls below borrow it and must finish before the method returns.
  Parent parent{&parent_obj, &parent_copy.ObjectMeta};

  base::Mutex mu;
  Error first;
  // Called from several threads at once, hence the lock. Only the error that arrives first is
  // kept.
  auto keep = [&](const Error& e) {
    base::MutexLock l(mu);
    if (!first) first = e;
  };
  if (diff < 0) {
    int n = std::min(-diff, burst_replicas_);
    // Registered before the first request goes out, because the informer may report a new pod
    // before its create call returns, and that observation would then have nothing to lower.
    if (auto s = expectations_.ExpectCreations(key, n); !s.ok()) return Error(s);
    UNICORV_V(2)("Too few {}/{} replicas, need {}, creating {}", qns, qname, desired, n);
    const v1::PodTemplateSpec* tmpl = K::TemplateOf(obj);
    metav1::OwnerReference ref{APIVersionOf(K::Kind()), K::Kind().Kind, name, obj.ObjectMeta.UID, true, true};
    v1::PodTemplateSpec empty;
    client::util::workqueue::Parallelize(n, n, [&](int) {
      Error e = pod_control_->CreatePodsWithControllerRef(ns, tmpl ? *tmpl : empty, parent, &ref);
      if (!e) return;
      UNICORV_V(2)("Failed creation, decrementing expectations for {} {}/{}", K::kCreateFailedFor, qns, qname);
      // A refused creation brings no pod event, so its share of the expectation is taken back
      // here. Otherwise scaling would stay blocked until the expectations time out.
      expectations_.CreationObserved(key);
      keep(e);
      if constexpr (!K::kWrapSyncError) machinery::util::runtime::HandleError(e.ToStatus());
    });
  } else if (diff > 0) {
    int n = std::min(diff, burst_replicas_);
    UNICORV_V(2)("Too many {}/{} replicas, need {}, deleting {}", qns, qname, desired, n);
    std::vector<PodRef> victims = pods;
    // The sort puts the pods that are cheapest to lose in front. With 0 desired none is kept, so
    // the order makes no difference.
    if (desired != 0) SortActivePods(&victims);
    // Since diff is the pod count less desired, n can't exceed the number of pods for a desired
    // count of zero or more, and this only shortens the list.
    victims.resize(n);
    std::vector<std::string> keys;
    for (const auto& p : victims) keys.push_back(PodKey(*p));
    // Deletions are awaited by pod key and not by number, so the disappearance of some other pod
    // does not pass for one of these.
    if (auto s = expectations_.ExpectDeletions(key, keys); !s.ok()) return Error(s);
    client::util::workqueue::Parallelize(n, n, [&](int i) {
      Error e = pod_control_->DeletePod(ns, victims[i]->ObjectMeta.Name, parent);
      if (!e) return;
      if constexpr (K::kWrapSyncError) {
        UNICORV_V(2)("Failed to delete {}, decrementing expectations for controller {}/{}", keys[i], qns, qname);
      } else {
        UNICORV_V(2)("Failed to delete {} due to {}, decrementing expectations for controller {}/{}", keys[i],
                     e.Text(), qns, qname);
      }
      expectations_.DeletionObserved(key, keys[i]);
      keep(e);
      if constexpr (!K::kWrapSyncError) machinery::util::runtime::HandleError(e.ToStatus());
    });
  }
  base::MutexLock l(mu);
  return first;
}

// Starts from the present status so that other conditions and the observed generation carry over,
// then recounts the claimed pods. These are the pods as listed before ManageReplicas ran, so
// creations and deletions of this sync show up in a later one.
template <typename K>
typename K::Status Controller<K>::CalculateStatus(const Object& obj, const std::vector<PodRef>& pods,
                                                  const Error& manage_err) {
  typename K::Status status = obj.Status;
  const v1::PodTemplateSpec* tmpl = K::TemplateOf(obj);
  auto template_selector =
      machinery::labels::SelectorFromValidatedSet(tmpl ? tmpl->ObjectMeta.Labels : std::map<std::string, std::string>{});
  int32_t fully = 0, ready = 0, available = 0;
  for (const auto& p : pods) {
    if (template_selector.Matches(p->ObjectMeta.Labels)) ++fully;
    if (api::helper::IsPodReady(*p)) {
      ++ready;
      // Tested inside the ready branch, so the available count can't exceed the ready count.
      if (api::helper::IsPodAvailable(*p, obj.Spec.MinReadySeconds, Now())) ++available;
    }
  }
  const bool failing = GetCondition(status, "ReplicaFailure").has_value();
  int32_t desired = obj.Spec.Replicas.value_or(1);
  if (manage_err && !failing) {
    // The first failure's reason and message stay while failures go on.
    std::string reason;
    // The reason follows from the direction of the change that failed: 0 pods of 2 desired gives
    // FailedCreate, 3 of 2 gives FailedDelete, and equal numbers leave it empty.
    if (static_cast<int32_t>(pods.size()) < desired) reason = "FailedCreate";
    if (static_cast<int32_t>(pods.size()) > desired) reason = "FailedDelete";
    SetCondition(status, NewReplicaSetCondition<typename K::Condition>("ReplicaFailure", "True", std::move(reason),
                                                                       manage_err.Text(), Now()));
  } else if (!manage_err && failing) {
    RemoveCondition(status, "ReplicaFailure");
  }
  status.Replicas = static_cast<int32_t>(pods.size());
  status.FullyLabeledReplicas = fully;
  status.ReadyReplicas = ready;
  status.AvailableReplicas = available;
  return status;
}

// Writes the status unless it is already in place, trying twice at most. Returns the object as
// stored, or an empty object with the error.
template <typename K>
std::pair<typename K::Object, Error> Controller<K>::UpdateStatus(const Object& obj, typename K::Status status) {
  auto holds = [&](const typename K::Status& cur, int64_t generation) {
    return cur.Replicas == status.Replicas && cur.FullyLabeledReplicas == status.FullyLabeledReplicas &&
           cur.ReadyReplicas == status.ReadyReplicas && cur.AvailableReplicas == status.AvailableReplicas &&
           cur.ObservedGeneration >= generation && cur.Conditions == status.Conditions;
  };
  // Each write comes back as an update event that queues the object again, so skipping an
  // unchanged status is what lets a settled object come to rest.
  if (holds(obj.Status, obj.ObjectMeta.Generation)) return {obj, {}};
  // This is the generation the counts were worked out from. It is kept for the second attempt even
  // if the object read afresh is newer, since that newer spec has not been acted on yet.
  status.ObservedGeneration = obj.ObjectMeta.Generation;
  Object target = obj;
  Error last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    UNICORV_V(4)("Updating status for {}: {}/{}, replicas {}->{} (need {}), fullyLabeledReplicas {}->{}, "
                 "readyReplicas {}->{}, availableReplicas {}->{}, sequence No: {}->{}",
                 K::kStatusFor, target.ObjectMeta.Namespace, target.ObjectMeta.Name, target.Status.Replicas,
                 status.Replicas, target.Spec.Replicas.value_or(1), target.Status.FullyLabeledReplicas,
                 status.FullyLabeledReplicas, target.Status.ReadyReplicas, status.ReadyReplicas,
                 target.Status.AvailableReplicas, status.AvailableReplicas, target.Status.ObservedGeneration,
                 status.ObservedGeneration);
    target.Status = status;
    auto [updated, err] = api_->UpdateStatus(target);
    if (!err) return {std::move(updated), {}};
    last = err;
    // After the second failure there is no further write to prepare for, so the fresh read is
    // skipped.
    if (attempt == 1) break;
    // Fetches the stored copy for its current resource version, which a write has to carry to get
    // past a conflict. The retry follows any kind of error, not just conflicts.
    auto [fresh, get_err] = api_->Get(obj.ObjectMeta.Namespace, obj.ObjectMeta.Name);
    if (get_err) return {Object{}, get_err};
    // A stale cache conflicts with this controller's own earlier write: when
    // the stored copy already says it, writing again only wakes every watcher.
    if (holds(fresh.Status, status.ObservedGeneration)) return {std::move(fresh), {}};
    target = std::move(fresh);
  }
  return {Object{}, last};
}

}  // namespace unicorv::pkg::controller::replicaset
