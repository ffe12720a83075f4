// The replica set controller: keeps the active pods each replica set owns at
// its desired count. It adopts matching orphans, releases owned pods that
// stopped matching, creates or deletes at most a burst of pods per sync (all
// at once, counted in expectations first) and writes the status counters and
// the "ReplicaFailure" condition. The replication controller manager is the
// same controller over replication controllers (pkg/controller/replication).
//
//   auto c = NewReplicaSetController(factory, client, 500);
//   c->Run(5, stop);  // blocks until stop
//
// Thread safety: informer threads call the handlers and workers run syncs at
// the same time; one key is synced by one worker at a time.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "base/clock/clock.h"
#include "client/informers/factory.h"
#include "client/listers/extensions/v1beta1/listers.h"
#include "client/listers/core/v1/listers.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "pkg/controller/controller_ref_manager.h"
#include "pkg/controller/controller_utils.h"
#include "pkg/controller/worker_runner.h"
#include "client/corvane/events/event_sink.h"
#include "pkg/controller/expectations.h"

namespace unicorv::pkg::controller::replicaset {

namespace cache = ::unicorv::client::tools::cache;
using PodRef = std::shared_ptr<const v1::Pod>;

// The API calls of a sync beside pod control: a fresh read and the status
// write of the controlled kind.
template <typename T>
class ObjectClient {
 public:
  virtual ~ObjectClient() = default;
  virtual std::pair<T, Error> Get(const std::string& ns, const std::string& name) = 0;
  virtual std::pair<T, Error> UpdateStatus(const T& obj) = 0;
};

// What the controller needs to know of its kind (replica sets here,
// replication controllers in pkg/controller/replication).
struct ReplicaSetKind {
  using Object = extensions::ReplicaSet;
  using Status = extensions::ReplicaSetStatus;
  using Condition = extensions::ReplicaSetCondition;
  using Lister = client::listers::extensions::v1beta1::ReplicaSetLister;
  static GroupVersionKind Kind() { return {"extensions", "v1beta1", "ReplicaSet"}; }
  static constexpr const char* kQueue = "replicaset";
  static constexpr const char* kComponent = "replicaset-controller";
  static constexpr const char* kMetricOwner = "replicaset_controller";
  static constexpr const char* kCacheName = "replica set";
  static constexpr const char* kStarting = "Starting replica set controller";
  static constexpr const char* kShutting = "Shutting down replica set Controller";
  static constexpr const char* kDisplay = "Replica set";  // "... updated. Desired pod count change"
  static constexpr const char* kStatusFor = "ReplicaSet";  // "Updating status for ..."
  static constexpr const char* kCreateFailedFor = "replica set";
  static constexpr bool kDeletedAtInfo = false;
  static constexpr bool kWrapSyncError = true;
  static constexpr const char* kTrace = nullptr;  // no sync timeline

  static base::Result<machinery::labels::Selector> SelectorOf(const Object& o);
  static const v1::PodTemplateSpec* TemplateOf(const Object& o) { return &o.Spec.Template; }
  static std::pair<std::vector<std::shared_ptr<const Object>>, Error> ForPod(const Lister& l, const v1::Pod& pod) {
    auto [v, err] = l.GetPodReplicaSets(pod);
    return {std::move(v), err};
  }
  static std::pair<std::shared_ptr<const Object>, Error> Get(const Lister& l, const std::string& ns,
                                                             const std::string& name) {
    auto [o, err] = l.ReplicaSets(ns).Get(name);
    return {std::move(o), err};
  }
  static std::shared_ptr<ObjectClient<Object>> NewClient(std::shared_ptr<client::corvane::Clientset> cs);
};

struct Options {
  base::clock::Clock* clock = nullptr;  // null: the real one
  // Null: pod control and the object client over the clientset.
  std::shared_ptr<PodControlInterface> pod_control;
};

template <typename K>
class Controller : public std::enable_shared_from_this<Controller<K>> {
 public:
  using Object = typename K::Object;
  using ObjectRef = std::shared_ptr<const Object>;

  // Registers its handlers on both informers.
  static std::shared_ptr<Controller> New(std::shared_ptr<cache::SharedIndexInformer> informer, typename K::Lister lister,
                                         std::shared_ptr<cache::SharedIndexInformer> pod_informer,
                                         client::listers::core::v1::PodLister pod_lister,
                                         std::shared_ptr<client::corvane::Clientset> client, int burst_replicas,
                                         Options options = {}, std::shared_ptr<ObjectClient<Object>> api = nullptr);
  ~Controller();

  // Waits for the caches, runs `workers` workers until `stop`.
  void Run(int workers, std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<StartedWorkers> Start(int workers, std::stop_token stop);

  // The sync of one "namespace/name" key.
  Error Sync(const std::string& key);
  // One worker step: takes a key, syncs it, forgets or requeues it. False
  // once the queue shuts down.
  bool ProcessNextWorkItemForTest() { return ProcessNextWorkItem(); }

  // Informer handlers (public for tests that feed the caches by hand).
  void Enqueue(const cache::Item& obj);
  void EnqueueAfter(const cache::Item& obj, base::clock::Duration d);
  void UpdateObject(const cache::Item& old_obj, const cache::Item& new_obj);
  void AddPod(const cache::Item& obj);
  void UpdatePod(const cache::Item& old_obj, const cache::Item& new_obj);
  void DeletePod(const cache::Item& obj);

  const std::shared_ptr<client::util::workqueue::RateLimitingInterface>& queue() const { return queue_; }
  UIDTrackingControllerExpectations& expectations() { return expectations_; }

  // Status from the claimed pods and the manage error (exposed for tests).
  typename K::Status CalculateStatus(const Object& obj, const std::vector<PodRef>& pods, const Error& manage_err);

  Controller(std::shared_ptr<client::corvane::Clientset> client, typename K::Lister lister,
             client::listers::core::v1::PodLister pod_lister, int burst_replicas, Options options,
             std::shared_ptr<ObjectClient<Object>> api);

 private:
  bool ProcessNextWorkItem();
  Error ManageReplicas(const std::vector<PodRef>& pods, const Object& obj);
  std::pair<Object, Error> UpdateStatus(const Object& obj, typename K::Status status);
  ObjectRef ResolveControllerRef(const std::string& ns, const metav1::OwnerReference& ref);
  std::vector<ObjectRef> ControllersForPod(const v1::Pod& pod);
  metav1::Time Now() const;

  std::shared_ptr<client::corvane::Clientset> client_;
  ::unicorv::client::corvane::events::EventRecording events_;
  std::shared_ptr<PodControlInterface> pod_control_;
  std::shared_ptr<ObjectClient<Object>> api_;
  const int burst_replicas_;
  base::clock::Clock* const clock_;
  UIDTrackingControllerExpectations expectations_;
  typename K::Lister lister_;
  std::function<bool()> synced_;
  client::listers::core::v1::PodLister pod_lister_;
  std::function<bool()> pods_synced_;
  std::shared_ptr<client::util::workqueue::RateLimitingInterface> queue_;
};

using ReplicaSetController = Controller<ReplicaSetKind>;

// Builds it from the factory's informers.
std::shared_ptr<ReplicaSetController> NewReplicaSetController(client::informers::SharedInformerFactory& factory,
                                                              std::shared_ptr<client::corvane::Clientset> client,
                                                              int burst_replicas, Options options = {});

}  // namespace unicorv::pkg::controller::replicaset
