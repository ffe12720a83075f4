// The node lifecycle controller: watches the Ready condition each node's
// agent posts, marks the conditions of a silent node Unknown and its pods
// not ready, and after a timeout evicts the node's pods (or, in the
// taint-based mode, taints the node NoExecute and leaves the eviction to the
// taint manager), zone by zone at a rate lowered in a disrupted zone and
// zero while every zone is fully disrupted. It also force-deletes the
// terminating pods of nodes whose agent is too old to do it, deletes nodes
// the cloud no longer knows, and feeds the taint manager and the address
// range allocator.
//
//   auto c = NodeController::New(factory, client, settings);
//   c->Run(stop);  // blocks until stop
//
// Thread safety: the monitor pass owns the node and zone maps; the zone
// queues are shared with the eviction pass under evictor_mu_.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/worker_pool.h"
#include "client/informers/factory.h"
#include "client/listers/core/v1/listers.h"
#include "client/listers/extensions/v1beta1/listers.h"
#include "client/tools/record/event.h"
#include "machinery/util/net/ip.h"
#include "pkg/cloudprovider/cloud.h"
#include "pkg/controller/node/api.h"
#include "pkg/controller/node/cidr_allocator.h"
#include "pkg/controller/node/rate_limited_queue.h"
#include "pkg/controller/node/taint_manager.h"

namespace unicorv::pkg::controller::node {

namespace cache = ::unicorv::client::tools::cache;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using base::clock::Duration;

inline constexpr char kZoneFailureDomainLabel[] = "failure-domain.beta.corvane.internal/zone";
inline constexpr char kRegionFailureDomainLabel[] = "failure-domain.beta.corvane.internal/region";
inline constexpr char kUnreachableTaintKey[] = "node.alpha.corvane.internal/unreachable";
inline constexpr char kNotReadyTaintKey[] = "node.alpha.corvane.internal/notReady";

enum class ZoneState { kInitial, kNormal, kPartialDisruption, kFullDisruption, kNone };
std::string_view ZoneStateName(ZoneState s);

// The controller's taint templates: the key, an empty value, NoExecute.
v1::Taint NoExecuteTaint(const char* key);

// Region, ":\0:", zone; "" for a node without either.
std::string GetZoneKey(const v1::Node& node);
bool IsMasterNode(const std::string& name);

struct Settings {
  Duration pod_eviction_timeout = std::chrono::minutes(5);
  float eviction_qps = 0.1f;
  float secondary_eviction_qps = 0;
  int32_t large_cluster_threshold = 0;
  float unhealthy_zone_threshold = 0;
  Duration node_monitor_grace_period = std::chrono::seconds(40);
  Duration node_startup_grace_period = std::chrono::seconds(60);
  Duration node_monitor_period = std::chrono::seconds(5);
  std::optional<machinery::util::net::IPNet> cluster_cidr;
  std::optional<machinery::util::net::IPNet> service_cidr;
  int node_cidr_mask_size = 24;
  bool allocate_node_cidrs = false;
  std::string allocator_type;
  bool run_taint_manager = true;
  bool use_taint_based_evictions = false;
};

struct Options {
  base::clock::Clock* clock = nullptr;  // null: the real one
  std::shared_ptr<API> api;             // null: over the clientset
  // Null: to the API server, the controller's as "controllermanager", the
  // address-range allocators' as "cidrAllocator". Given: all go to it.
  std::shared_ptr<client::tools::record::EventRecorder> recorder;
  cloudprovider::Interface* cloud = nullptr;
  // How long construction keeps trying to list the nodes for the allocator.
  Duration node_list_timeout = std::chrono::minutes(10);
  Duration node_list_interval = std::chrono::seconds(10);
  // Ends the wait for the node list early.
  std::stop_token stop;
};

// What the controller remembers of a node between passes.
struct NodeStatusData {
  metav1::Time probeTimestamp;
  metav1::Time readyTransitionTimestamp;
  v1::NodeStatus status;
};

// The node collector's zone gauges and eviction counter; registered once
// per process.
void Register();

// Deletes the node object; a failure reads "unable to delete node \"<name>\": ...".
Error ForcefullyDeleteNode(API& api, const std::string& name);

class NodeController : public std::enable_shared_from_this<NodeController> {
 public:
  // A missing client, a missing or too narrow cluster range or a failing
  // allocator are errors, never the end of the process.
  static base::Result<std::shared_ptr<NodeController>> New(client::informers::SharedInformerFactory& factory,
                                                           std::shared_ptr<client::corvane::Clientset> client,
                                                           Settings settings, Options options = {});
  ~NodeController();

  void Run(std::stop_token stop);

  // One monitor pass; one eviction or tainting pass (public for tests).
  Error MonitorNodeStatus();
  void DoEvictionPass();
  void DoTaintingPass();

  // Informer handlers (public for tests that feed the caches by hand).
  void AddPod(const cache::Item& obj);
  void UpdatePod(const cache::Item& old_obj, const cache::Item& new_obj);
  void DeletePod(const cache::Item& obj);
  void AddNode(const cache::Item& obj);
  void UpdateNode(const cache::Item& old_obj, const cache::Item& new_obj);
  void DeleteNode(const cache::Item& obj);

  // Introspection for tests.
  std::optional<ZoneState> ZoneStateOf(const std::string& zone) const { return Find(zone_states_, zone); }
  std::optional<NodeStatusData> StatusDataOf(const std::string& node) const { return Find(node_status_map_, node); }
  float ZoneRate(const std::string& zone);
  bool ZoneQueued(const std::string& zone, const std::string& node);
  bool UseTaintBasedEvictions() const { return use_taint_based_evictions_; }
  NoExecuteTaintManager* taint_manager() { return taint_manager_.get(); }
  CIDRAllocator* cidr_allocator() { return cidr_allocator_.get(); }

  // Queue entry and exit (public for tests).
  bool EvictPods(const v1::Node& node);
  bool MarkNodeForTainting(const v1::Node& node);
  bool CancelPodEviction(const v1::Node& node);
  std::pair<bool, Error> MarkNodeAsHealthy(const v1::Node& node);

  NodeController(std::shared_ptr<API> api, Settings settings, Options options);

  // The not-ready count and the state of a zone's Ready conditions (null:
  // none posted).
  std::pair<int, ZoneState> ComputeZoneState(const std::vector<const v1::NodeCondition*>& conditions) const;
  // The rate of a partly disrupted zone of `size` nodes.
  float ReducedQPS(int size) const;
  // The rate of a fully disrupted zone: the normal one, whatever the size.
  float HealthyQPS(int size) const;

 private:
  struct UpdateResult {
    Duration grace;
    v1::NodeCondition observed;
    bool has_current = false;  // the node had a Ready condition on entry
    Error err;
  };
  void RunGuarded(std::stop_token stop);
  UpdateResult TryUpdateNodeStatus(v1::Node* node);
  std::pair<std::vector<v1::Node>, std::vector<v1::Node>> CheckForNodeAddedDeleted(const std::vector<v1::Node>& nodes);
  void HandleDisruption(const std::map<std::string, std::vector<const v1::NodeCondition*>>& zone_conditions,
                        const std::vector<v1::Node>& nodes);
  void SetLimiterInZone(const std::string& zone, int size, ZoneState state);
  bool SwapNodeControllerTaint(const v1::Taint& add, const v1::Taint& remove, const v1::Node& node);
  std::pair<bool, Error> DeletePods(const std::string& node, const std::string& uid);
  Error MarkAllPodsNotReady(const v1::Node& node);
  bool NodeRunningOutdatedAgent(const v1::Node& node) const;
  void MaybeDeleteTerminatingPod(const v1::Pod& pod);
  // Deletes the pod with grace period 0.
  Error ForcefullyDeletePod(const v1::Pod& pod);
  // Whether the cloud still knows an instance of the node's name; an error
  // when it cannot tell (no instances service, or a failed lookup).
  std::pair<bool, Error> NodeExistsInCloudProvider(const std::string& name) const;
  // Stamps the pod's status "NodeLost" and writes it, unless it has that
  // reason already. Returns the pod as written (or unchanged).
  std::pair<v1::Pod, Error> SetPodTerminationReason(const v1::Pod& pod, const std::string& node_name);
  RateLimitedTimedQueue* ZoneQueue(std::map<std::string, std::unique_ptr<RateLimitedTimedQueue>>& m,
                                   const std::string& zone) REQUIRES(evictor_mu_);
  std::map<std::string, std::unique_ptr<RateLimitedTimedQueue>>& ActiveQueues() REQUIRES(evictor_mu_) {
    return use_taint_based_evictions_ ? zone_tainter_ : zone_pod_evictor_;
  }
  void RecordNodeEvent(const std::string& node, const std::string& uid, const std::string& type,
                       const std::string& reason, const std::string& text);
  void RecordNodeStatusChange(const v1::Node& node, const std::string& status);
  metav1::Time Now() const;
  template <typename M>
  static std::optional<typename M::mapped_type> Find(const M& m, const std::string& k) {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }

  std::shared_ptr<API> api_;
  const Settings settings_;
  const bool use_taint_based_evictions_;
  base::clock::Clock* const clock_;
  cloudprovider::Interface* const cloud_;
  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
  std::unique_ptr<client::tools::record::EventBroadcaster> broadcaster_;
  // The address-range allocators' ("cidrAllocator"); none when the events
  // go to a recorder given in Options.
  std::unique_ptr<client::tools::record::EventBroadcaster> allocator_broadcaster_;

  // Owned by the monitor pass.
  std::map<std::string, v1::Node> known_node_set_;
  std::map<std::string, NodeStatusData> node_status_map_;
  std::map<std::string, ZoneState> zone_states_;

  base::Mutex evictor_mu_;
  std::map<std::string, std::unique_ptr<RateLimitedTimedQueue>> zone_pod_evictor_ GUARDED_BY(evictor_mu_);
  std::map<std::string, std::unique_ptr<RateLimitedTimedQueue>> zone_tainter_ GUARDED_BY(evictor_mu_);

  std::optional<client::listers::core::v1::NodeLister> node_lister_;
  std::optional<client::listers::extensions::v1beta1::DaemonSetLister> daemon_set_lister_;
  std::function<bool()> nodes_synced_, pods_synced_, daemon_sets_synced_;
  std::unique_ptr<CIDRAllocator> cidr_allocator_;
  std::unique_ptr<NoExecuteTaintManager> taint_manager_;
  // Deletions of nodes the cloud no longer knows, off the monitor pass. Last,
  // so that its threads are joined before the members they use go.
  base::WorkerPool cloud_deletions_{
      base::WorkerPool::Options{.name = "cloud-deletes", .keep = 1, .max_threads = 4, .max_queue = 1024}};
};

}  // namespace unicorv::pkg::controller::node
