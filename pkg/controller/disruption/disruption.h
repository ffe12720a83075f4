// The disruption budget controller: keeps every PodDisruptionBudget's status
// current, so eviction can tell whether one more pod of the budget may go.
// For each budget it finds the selected pods, the expected count (the pods
// themselves, or the scale of the workload controllers owning them), the
// desired healthy count (from minAvailable or maxUnavailable), counts the
// healthy pods, prunes the record of recent evictions and writes
// disruptionsAllowed. On any failure it writes disruptionsAllowed 0.
//
//   auto c = NewDisruptionController(factory, client);
//   c->Run(stop);  // blocks until stop
//
// Thread safety: informer threads call the handlers while the worker syncs;
// the controller keeps no state between syncs besides its two queues.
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
#include "client/listers/apps/v1beta1/listers.h"
#include "client/listers/core/v1/listers.h"
#include "client/listers/extensions/v1beta1/listers.h"
#include "client/listers/policy/v1beta1/listers.h"
#include "client/util/workqueue/delaying_queue.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "pkg/apis/policy/types.h"
#include "pkg/controller/controller_utils.h"
#include "pkg/controller/worker_runner.h"

namespace unicorv::pkg::controller::disruption {

namespace cache = ::unicorv::client::tools::cache;
namespace policy = ::unicorv::pkg::apis::policy;
using PodRef = std::shared_ptr<const v1::Pod>;
using Budget = policy::PodDisruptionBudget;

// How long an admitted eviction keeps its pod out of the healthy count.
inline constexpr base::clock::Duration kDeletionTimeout = std::chrono::minutes(2);

// The ready pods not being deleted, less those evicted within the deletion
// time-out before `now`.
int32_t CountHealthyPods(const std::vector<PodRef>& pods, const std::map<std::string, metav1::Time>& disrupted,
                         base::clock::Time now);

// The budget calls: a fresh read and the status write.
class BudgetClient {
 public:
  virtual ~BudgetClient() = default;
  virtual std::pair<Budget, Error> Get(const std::string& ns, const std::string& name) = 0;
  virtual std::pair<Budget, Error> UpdateStatus(const Budget& b) = 0;
};

struct Options {
  base::clock::Clock* clock = nullptr;  // null: the real one
  std::shared_ptr<BudgetClient> budgets;  // null: over the clientset
  std::shared_ptr<client::tools::record::EventRecorder> recorder;  // null: to the API server
};

class DisruptionController : public std::enable_shared_from_this<DisruptionController> {
 public:
  struct Informers {
    std::shared_ptr<cache::SharedIndexInformer> pods, budgets, rcs, rss, deployments, statefulsets;
    client::listers::core::v1::PodLister pod_lister;
    client::listers::policy::v1beta1::PodDisruptionBudgetLister pdb_lister;
    client::listers::core::v1::ReplicationControllerLister rc_lister;
    client::listers::extensions::v1beta1::ReplicaSetLister rs_lister;
    client::listers::extensions::v1beta1::DeploymentLister d_lister;
    client::listers::apps::v1beta1::StatefulSetLister ss_lister;
  };
  static std::shared_ptr<DisruptionController> New(Informers informers,
                                                   std::shared_ptr<client::corvane::Clientset> client,
                                                   Options options = {});
  DisruptionController(Informers informers, std::shared_ptr<client::corvane::Clientset> client, Options options);
  ~DisruptionController();

  void Run(std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<::unicorv::pkg::controller::StartedWorkers> Start(std::stop_token stop);
  Error Sync(const std::string& key);

  // Informer handlers (public for tests that fill the caches by hand).
  void AddBudget(const cache::Item& obj);
  void UpdateBudget(const cache::Item& old_obj, const cache::Item& new_obj);
  void RemoveBudget(const cache::Item& obj);
  void AddPod(const cache::Item& obj);
  void UpdatePod(const cache::Item& old_obj, const cache::Item& new_obj);
  void DeletePod(const cache::Item& obj);

  const std::shared_ptr<client::util::workqueue::RateLimitingInterface>& queue() const { return queue_; }
  const std::shared_ptr<client::util::workqueue::DelayingInterface>& recheck_queue() const { return recheck_; }

 private:
  struct ControllerAndScale {
    std::string uid;
    int32_t scale;
  };
  void EnqueueBudget(const Budget& b);
  // The budget's key onto the recheck queue, due after `delay`.
  void EnqueueBudgetForRecheck(const Budget& b, base::clock::Duration delay);
  void EnqueueForPod(const v1::Pod& pod, const char* what);
  std::vector<std::shared_ptr<const Budget>> BudgetsForPod(const v1::Pod& pod);
  Error TrySync(const Budget& b);
  std::pair<std::vector<PodRef>, Error> PodsForBudget(const Budget& b);
  Error ExpectedPodCount(const Budget& b, const std::vector<PodRef>& pods, int32_t* expected, int32_t* desired);
  std::pair<int32_t, Error> ExpectedScale(const Budget& b, const std::vector<PodRef>& pods);
  // The results of the four finders below, in this order.
  std::vector<ControllerAndScale> FindControllers(const v1::Pod& pod);
  std::optional<ControllerAndScale> PodReplicationControllers(const v1::Pod& pod);
  std::optional<ControllerAndScale> PodDeployments(const v1::Pod& pod);
  std::optional<ControllerAndScale> PodReplicaSets(const v1::Pod& pod);
  std::optional<ControllerAndScale> PodStatefulSets(const v1::Pod& pod);
  std::map<std::string, metav1::Time> BuildDisruptedPodMap(const std::vector<PodRef>& pods, const Budget& b,
                                                           base::clock::Time now,
                                                           std::optional<base::clock::Time>* recheck);
  Error UpdateBudgetStatus(const Budget& b, int32_t current, int32_t desired, int32_t expected,
                           std::map<std::string, metav1::Time> disrupted);
  Error FailSafe(const Budget& b);
  Error WriteStatus(Budget b);
  // The budget read afresh, or `b` itself when the read fails.
  Budget Refresh(Budget b);
  machinery::runtime::Object BudgetObject(const Budget& b) const;
  machinery::runtime::Object PodObject(const v1::Pod& p) const;

  std::shared_ptr<client::corvane::Clientset> client_;
  base::clock::Clock* const clock_;
  ::unicorv::client::corvane::events::EventRecording events_;
  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
  std::shared_ptr<BudgetClient> api_;
  Informers inf_;
  std::shared_ptr<client::util::workqueue::RateLimitingInterface> queue_;
  std::shared_ptr<client::util::workqueue::DelayingInterface> recheck_;
};

std::shared_ptr<DisruptionController> NewDisruptionController(client::informers::SharedInformerFactory& factory,
                                                              std::shared_ptr<client::corvane::Clientset> client,
                                                              Options options = {});

}  // namespace unicorv::pkg::controller::disruption
