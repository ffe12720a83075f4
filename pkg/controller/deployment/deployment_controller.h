// The deployment controller: keeps each deployment true to its spec through
// the replica sets it owns: one new replica set whose template is the
// deployment's, and old ones. A sync claims the replica sets, then scales
// (paused, or the replica count changed mid-rollout), or rolls out by the
// strategy: RollingUpdate grows the new set and shrinks old ones within the
// surge and unavailability limits, Recreate empties the old sets, waits until
// no pod of theirs is left (finished ones included), then fills the new one.
// Old sets beyond the revision history limit are deleted; the status and its
// conditions are written back.
//
// Thread safety: as the replica set controller (one worker per key).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "client/corvane/events/event_sink.h"
#include "client/informers/factory.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "pkg/controller/controller_ref_manager.h"
#include "pkg/controller/deployment/util/deployment_util.h"
#include "pkg/controller/worker_runner.h"

namespace unicorv::pkg::controller::deployment {

namespace cache = ::unicorv::client::tools::cache;
using util::Deployment;
using util::ReplicaSet;
using util::RSRef;
using PodMap = std::map<std::string, std::vector<std::shared_ptr<const v1::Pod>>>;  // replica set UID -> pods

// A key that keeps failing is retried at the rate limiter's pace for ever;
// from this many requeues on, each failure is also recorded as an event.
inline constexpr int kMaxRetries = 15;

// The controller's writes: deployments and replica sets.
class DeploymentClient {
 public:
  virtual ~DeploymentClient() = default;
  virtual std::pair<Deployment, Error> GetDeployment(const std::string& ns, const std::string& name) = 0;
  virtual std::pair<Deployment, Error> UpdateDeploymentStatus(const Deployment& d) = 0;
  virtual std::pair<Deployment, Error> UpdateDeployment(const Deployment& d) = 0;
  virtual std::pair<ReplicaSet, Error> CreateReplicaSet(const ReplicaSet& rs) = 0;
  virtual std::pair<ReplicaSet, Error> UpdateReplicaSet(const ReplicaSet& rs) = 0;
  virtual Error DeleteReplicaSet(const std::string& ns, const std::string& name) = 0;
  virtual Error PatchReplicaSet(const std::string& ns, const std::string& name, const std::string& patch) = 0;
  // A strategic merge patch of a pod (the hash label of adopted sets' pods).
  virtual Error PatchPod(const std::string& ns, const std::string& name, const std::string& patch) = 0;
};
std::shared_ptr<DeploymentClient> NewDeploymentClient(std::shared_ptr<client::corvane::Clientset> cs);

struct Options {
  base::clock::Clock* clock = nullptr;  // null: the real one
  std::shared_ptr<DeploymentClient> api;  // null: over the clientset
  std::shared_ptr<client::tools::record::EventRecorder> recorder;  // null: to the API server
};

// Whether an old replica set still reports pods, or the map holds a pod
// (of any phase) under a set other than the new one.
bool OldPodsRunning(const RSRef& new_rs, const std::vector<RSRef>& old, const PodMap& pods);

class DeploymentController : public std::enable_shared_from_this<DeploymentController> {
 public:
  static std::shared_ptr<DeploymentController> New(client::informers::SharedInformerFactory& factory,
                                                   std::shared_ptr<client::corvane::Clientset> client,
                                                   Options options = {});
  DeploymentController(client::informers::SharedInformerFactory& factory,
                       std::shared_ptr<client::corvane::Clientset> client, Options options);
  ~DeploymentController();

  void Run(int workers, std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<::unicorv::pkg::controller::StartedWorkers> Start(int workers, std::stop_token stop);
  Error Sync(const std::string& key);

  // Handlers (public for tests that feed the caches by hand).
  void AddDeployment(const cache::Item& obj);
  void UpdateDeployment(const cache::Item& old_obj, const cache::Item& cur_obj);
  void DeleteDeployment(const cache::Item& obj);
  void AddReplicaSet(const cache::Item& obj);
  void UpdateReplicaSet(const cache::Item& old_obj, const cache::Item& cur_obj);
  void DeleteReplicaSet(const cache::Item& obj);
  void DeletePod(const cache::Item& obj);

  const std::shared_ptr<client::util::workqueue::RateLimitingInterface>& queue() const { return queue_; }
  // What a failed sync does with its key.
  void HandleErr(const Error& err, const std::string& key);

 private:
  struct RolloutSets {
    RSRef new_rs;
    std::vector<RSRef> old;
    std::vector<RSRef> All() const;
  };

  void Enqueue(const cache::Item& obj);
  void EnqueueKey(const Deployment& d);
  std::shared_ptr<const Deployment> ResolveControllerRef(const std::string& ns, const metav1::OwnerReference& ref);
  std::vector<std::shared_ptr<const Deployment>> DeploymentsForReplicaSet(const ReplicaSet& rs);
  std::shared_ptr<const Deployment> DeploymentForPod(const v1::Pod& pod);
  std::pair<std::vector<RSRef>, Error> ReplicaSetsForDeployment(const Deployment& d);
  std::pair<PodMap, Error> PodMapFor(const Deployment& d, const std::vector<RSRef>& sets);
  bool ProcessNextWorkItem();

  // Replica set synchronisation.
  Error WriteStatus(Deployment* d);
  // Brings a replica set that lacks the "pod-template-hash" label (one the
  // deployment adopted) under it, a stage per sync: template, pods, then
  // labels and selector once the replica set controller saw the earlier ones.
  // Null (the deployment queued again) while a stage waits for it.
  std::pair<RSRef, Error> AddHashKeyToRSAndPods(const RSRef& rs, const Deployment& d);
  // Every claimed set through AddHashKeyToRSAndPods, once per sync; none
  // while any set is still being labelled, so that nothing is created or
  // scaled beside a selector that lacks the hash.
  std::pair<std::optional<std::vector<RSRef>>, Error> AddHashKeys(const Deployment& d,
                                                                  const std::vector<RSRef>& sets);
  std::pair<RolloutSets, Error> GetAllReplicaSetsAndSyncRevision(Deployment* d, const std::vector<RSRef>& sets,
                                                                 bool create);
  std::pair<RSRef, Error> GetNewReplicaSet(Deployment* d, std::vector<RSRef> sets, const std::vector<RSRef>& old,
                                           bool create);
  Error SyncStatusOnly(Deployment* d, const std::vector<RSRef>& sets);
  Error SyncScale(Deployment* d, const std::vector<RSRef>& sets);
  Error CheckPausedConditions(Deployment* d);
  Error Scale(Deployment* d, const RSRef& new_rs, std::vector<RSRef> old);
  std::tuple<bool, RSRef, Error> ScaleReplicaSetAndRecordEvent(const RSRef& rs, int32_t size, const Deployment& d);
  std::tuple<bool, RSRef, Error> ScaleReplicaSet(const RSRef& rs, int32_t size, const Deployment& d,
                                                 const std::string& word);
  Error CleanupDeployment(const std::vector<RSRef>& old, const Deployment& d);
  extensions::DeploymentStatus CalculateStatus(const std::vector<RSRef>& all, const RSRef& new_rs,
                                               const Deployment& d);
  Error SyncDeploymentStatus(const std::vector<RSRef>& all, const RSRef& new_rs, Deployment* d);
  std::pair<bool, Error> IsScalingEvent(Deployment* d, const std::vector<RSRef>& sets);
  Error SyncRolloutStatus(const std::vector<RSRef>& all, const RSRef& new_rs, Deployment* d);
  // A delayed re-check at the moment the progress deadline would pass.
  void RequeueStuckDeployment(const Deployment& d, const extensions::DeploymentStatus& s);
  // The replica sets' failure conditions as deployment conditions: the new
  // set's alone when it has any, else those of all sets in order.
  static std::vector<extensions::DeploymentCondition> GetReplicaFailures(const std::vector<RSRef>& all,
                                                                         const RSRef& new_rs);

  // Strategies.
  Error RolloutRolling(Deployment* d, const std::vector<RSRef>& sets);
  std::pair<bool, Error> ReconcileNewReplicaSet(const std::vector<RSRef>& all, const RSRef& new_rs, const Deployment& d);
  bool ReconcileOldReplicaSets(const std::vector<RSRef>& all, std::vector<RSRef> old, const RSRef& new_rs,
                               const Deployment& d);
  // Shrinks old sets (sorted oldest first, written copies put back) by at
  // most their unavailable replicas and `limit` in all; the count removed.
  std::pair<int32_t, Error> CleanupUnhealthyReplicas(std::vector<RSRef>* old, const Deployment& d, int32_t limit);
  // Shrinks old sets, oldest first, down to the availability floor.
  std::pair<int32_t, Error> ScaleDownOldReplicaSetsForRollingUpdate(const std::vector<RSRef>& all,
                                                                    std::vector<RSRef>* old, const Deployment& d);
  Error RolloutRecreate(Deployment* d, const std::vector<RSRef>& sets, const PodMap& pods);
  // Every set of `old` with replicas to 0; whether any was scaled.
  std::pair<bool, Error> ScaleDownOldReplicaSetsForRecreate(std::vector<RSRef> old, const Deployment& d);
  std::pair<bool, Error> ScaleUpNewReplicaSetForRecreate(const RSRef& new_rs, const Deployment& d);
  Error Rollback(Deployment* d, const std::vector<RSRef>& sets);
  // Copies the set's template (and its annotations) into the deployment
  // unless it has that template already, then clears the request; whether
  // the template changed.
  std::pair<bool, Error> RollbackToTemplate(Deployment* d, const ReplicaSet& rs);
  void EmitRollbackWarningEvent(const Deployment& d, const std::string& reason, const std::string& message);
  void EmitRollbackNormalEvent(const Deployment& d, const std::string& message);
  Error UpdateDeploymentAndClearRollbackTo(Deployment* d);

  metav1::Time Now() const;

  std::shared_ptr<client::corvane::Clientset> client_;
  base::clock::Clock* const clock_;
  ::unicorv::client::corvane::events::EventRecording events_;
  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
  std::shared_ptr<DeploymentClient> api_;
  std::shared_ptr<RSControlInterface> rs_control_;
  client::listers::extensions::v1beta1::DeploymentLister d_lister_;
  client::listers::extensions::v1beta1::ReplicaSetLister rs_lister_;
  client::listers::core::v1::PodLister pod_lister_;
  std::vector<std::function<bool()>> synced_;
  std::shared_ptr<client::util::workqueue::RateLimitingInterface> queue_;
};

// Builds it over the factory's deployment, replica set and pod informers
// (DeploymentController::New).
std::shared_ptr<DeploymentController> NewDeploymentController(client::informers::SharedInformerFactory& factory,
                                                              std::shared_ptr<client::corvane::Clientset> client,
                                                              Options options = {});

}  // namespace unicorv::pkg::controller::deployment
