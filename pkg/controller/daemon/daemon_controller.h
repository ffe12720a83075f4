// The daemon set controller: keeps one running pod of every daemon set on
// each node that should run it, removes daemon pods from nodes that should
// not, replaces failed ones (with a per-node back-off, so a pod that keeps
// failing is not recreated in a tight loop), rolls template changes out
// node by node within maxUnavailable, keeps the template history in
// controller revisions and writes the status counters.
//
//   auto c = NewDaemonSetsController(factory, client);
//   c->Run(2, stop);  // blocks until stop
//
// Thread safety: informer threads call the handlers while workers sync; one
// key is synced by one worker at a time. The shared state (expectations,
// the failed-pod back-off, the queue) is safe for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock/clock.h"
#include "client/corvane/events/event_sink.h"
#include "client/informers/factory.h"
#include "client/listers/apps/v1beta1/listers.h"
#include "client/listers/core/v1/listers.h"
#include "client/listers/extensions/v1beta1/listers.h"
#include "client/util/flowcontrol/backoff.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "pkg/controller/controller_ref_manager.h"
#include "pkg/controller/controller_utils.h"
#include "pkg/controller/expectations.h"
#include "pkg/controller/history/history.h"
#include "pkg/controller/worker_runner.h"

namespace unicorv::pkg::controller::daemon {

namespace cache = ::unicorv::client::tools::cache;
using PodRef = std::shared_ptr<const v1::Pod>;
using DaemonSetRef = std::shared_ptr<const extensions::DaemonSet>;
using RevisionRef = std::shared_ptr<const apps::ControllerRevision>;
using NodePods = std::map<std::string, std::vector<PodRef>>;

inline constexpr int kBurstReplicas = 250;
// How long a node whose daemon pod failed waits before the next pod; doubles
// with every failure on that node.
inline constexpr base::clock::Duration kFailedPodBackoffInitial = std::chrono::seconds(1);
inline constexpr base::clock::Duration kFailedPodBackoffMax = std::chrono::minutes(15);

GroupVersionKind ControllerKind();

// The daemon set calls beside pods and revisions: a fresh read and the
// status write.
class DaemonSetClient {
 public:
  virtual ~DaemonSetClient() = default;
  virtual std::pair<extensions::DaemonSet, Error> Get(const std::string& ns, const std::string& name) = 0;
  virtual std::pair<extensions::DaemonSet, Error> UpdateStatus(const extensions::DaemonSet& ds) = 0;
};

struct Options {
  base::clock::Clock* clock = nullptr;  // null: the real one
  // Null: built over the clientset.
  std::shared_ptr<PodControlInterface> pod_control;
  std::shared_ptr<DaemonSetClient> daemon_sets;
  std::shared_ptr<history::RevisionClient> revisions;
  std::shared_ptr<client::tools::record::EventRecorder> recorder;
};

// What placement answers for one daemon set on one node.
struct Placement {
  bool wanted = false;     // a daemon pod is expected there
  bool placeable = false;  // a new one may be created there
  bool keepable = false;   // a running one may stay
  bool operator==(const Placement&) const = default;
};

class DaemonSetsController : public std::enable_shared_from_this<DaemonSetsController> {
 public:
  struct Informers {
    std::shared_ptr<cache::SharedIndexInformer> daemon_sets, revisions, pods, nodes;
    client::listers::extensions::v1beta1::DaemonSetLister ds_lister;
    client::listers::apps::v1beta1::ControllerRevisionLister history_lister;
    client::listers::core::v1::PodLister pod_lister;
    client::listers::core::v1::NodeLister node_lister;
  };
  // Registers its handlers on the four informers.
  static std::shared_ptr<DaemonSetsController> New(Informers informers,
                                                   std::shared_ptr<client::corvane::Clientset> client,
                                                   Options options = {});
  DaemonSetsController(Informers informers, std::shared_ptr<client::corvane::Clientset> client, Options options);
  ~DaemonSetsController();

  void Run(int workers, std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<::unicorv::pkg::controller::StartedWorkers> Start(int workers, std::stop_token stop);
  Error SyncDaemonSet(const std::string& key);

  // Placement of the daemon set's pod on the node.
  std::pair<Placement, Error> NodeShouldRunDaemonPod(const v1::Node& node, const extensions::DaemonSet& ds);

  // Informer handlers (public for tests that fill the caches by hand).
  void AddDaemonSet(const cache::Item& obj);
  void UpdateDaemonSet(const cache::Item& old_obj, const cache::Item& new_obj);
  void DeleteDaemonSet(const cache::Item& obj);
  void AddHistory(const cache::Item& obj);
  void UpdateHistory(const cache::Item& old_obj, const cache::Item& new_obj);
  void DeleteHistory(const cache::Item& obj);
  void AddPod(const cache::Item& obj);
  void UpdatePod(const cache::Item& old_obj, const cache::Item& new_obj);
  void DeletePod(const cache::Item& obj);
  void AddNode(const cache::Item& obj);
  void UpdateNode(const cache::Item& old_obj, const cache::Item& new_obj);

  const std::shared_ptr<client::util::workqueue::RateLimitingInterface>& queue() const { return queue_; }
  ControllerExpectations& expectations() { return *expectations_; }

 private:
  void Enqueue(const extensions::DaemonSet& ds);
  void EnqueueAfter(const extensions::DaemonSet& ds, base::clock::Duration d);
  bool ProcessNextWorkItem();
  DaemonSetRef ResolveControllerRef(const std::string& ns, const metav1::OwnerReference& ref);
  std::vector<DaemonSetRef> DaemonSetsForPod(const v1::Pod& pod);
  std::vector<DaemonSetRef> DaemonSetsForHistory(const apps::ControllerRevision& r);
  metav1::Time Now() const;
  machinery::runtime::Object AsObject(const extensions::DaemonSet& ds) const;
  CanAdoptFunc CanAdopt(const extensions::DaemonSet& ds);

  // Pod claiming and node sync.
  std::pair<std::vector<PodRef>, Error> GetDaemonPods(const extensions::DaemonSet& ds);
  std::pair<NodePods, Error> GetNodesToDaemonPods(const extensions::DaemonSet& ds);
  Error SyncNodes(const extensions::DaemonSet& ds, const std::vector<std::string>& pods_to_delete,
                  const std::vector<std::string>& nodes_needing_pods, const std::string& hash);
  Error Manage(const extensions::DaemonSet& ds, const std::string& hash);
  Error UpdateDaemonSetStatus(const extensions::DaemonSet& ds, const std::string& hash);
  struct StatusCounters {
    int32_t desired, current, misscheduled, ready, updated, available, unavailable;
  };
  // One status write when a counter or the observed generation is behind;
  // after a refused write the stored object is read once more, and that
  // read's error, if any, is the one returned.
  Error StoreDaemonSetStatus(const extensions::DaemonSet& ds, const StatusCounters& n);

  // Revisions and the rolling update.
  std::tuple<RevisionRef, std::vector<RevisionRef>, Error> ConstructHistory(const extensions::DaemonSet& ds);
  std::pair<std::vector<RevisionRef>, Error> ControlledHistories(const extensions::DaemonSet& ds);
  std::pair<RevisionRef, Error> DedupCurHistories(const extensions::DaemonSet& ds,
                                                  const std::vector<RevisionRef>& current);
  std::pair<RevisionRef, Error> Snapshot(const extensions::DaemonSet& ds, int64_t revision);
  Error CleanupHistory(const extensions::DaemonSet& ds, std::vector<RevisionRef> old);
  Error RollingUpdate(const extensions::DaemonSet& ds, const std::string& hash);
  std::tuple<int, int, Error> GetUnavailableNumbers(const extensions::DaemonSet& ds, const NodePods& node_pods);

  std::shared_ptr<client::corvane::Clientset> client_;
  base::clock::Clock* const clock_;
  ::unicorv::client::corvane::events::EventRecording events_;
  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
  std::shared_ptr<PodControlInterface> pod_control_;
  std::shared_ptr<DaemonSetClient> api_;
  std::shared_ptr<history::RevisionClient> revisions_;
  std::unique_ptr<ControllerRevisionControlInterface> cr_control_;
  std::shared_ptr<ControllerExpectations> expectations_;
  // Keyed "namespace/name/node": when a node may get a pod again after one failed.
  client::util::flowcontrol::Backoff failed_pods_backoff_;
  Informers inf_;
  std::shared_ptr<client::util::workqueue::RateLimitingInterface> queue_;
};

// Builds it from the factory's informers.
std::shared_ptr<DaemonSetsController> NewDaemonSetsController(client::informers::SharedInformerFactory& factory,
                                                              std::shared_ptr<client::corvane::Clientset> client,
                                                              Options options = {});

// The daemon set's pods split into those of the current template (by
// generation or hash) and the old ones, in the map's order.
std::pair<std::vector<PodRef>, std::vector<PodRef>> GetAllDaemonSetPods(const extensions::DaemonSet& ds,
                                                                        const NodePods& node_pods,
                                                                        const std::string& hash);

// A revision holds the daemon set's current template: its data equals the
// template patch byte for byte.
base::Result<bool> Match(const extensions::DaemonSet& ds, const apps::ControllerRevision& r);
// {"spec":{"template":{"$patch":"replace",...}}}, members sorted by name.
base::Result<std::string> GetPatch(const extensions::DaemonSet& ds);

}  // namespace unicorv::pkg::controller::daemon
