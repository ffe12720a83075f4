// The scheduler cache: one node aggregate per node name, filled from the
// node and assigned-pod informers, plus the pods the scheduler has placed
// but whose binding the API server has not yet confirmed ("assumed"). The
// next pod is scheduled against what assumed pods have taken; an assumed
// pod that is not confirmed within the time-to-live after its binding
// finished expires and gives its resources back.
//
//   auto cache = Cache::New(clock, std::chrono::seconds(30), stop);
//   cache->AssumePod(pod);            // before binding
//   cache->FinishBinding(*pod);       // starts the expiry
//   cache->AddPod(pod);               // the informer's add confirms it
//   cache->UpdateSnapshot(&snapshot); // copies what changed
//
// Every change takes one generation from a cache-wide counter, so a
// snapshot never mistakes a recreated aggregate for the copy it holds.
// A pod reported on another node than the cache recorded is repaired in
// place and reported as kErrCacheInconsistent; the caller then rebuilds the
// cache from its informers (Rebuild).
//
// Thread safety: every operation takes one lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "machinery/labels/labels.h"
#include "machinery/util/wait/periodic.h"
#include "plugin/pkg/scheduler/schedulercache/node_info.h"

namespace unicorv::plugin::pkg::scheduler::schedulercache {

inline constexpr base::ErrorKind kErrCacheInconsistent{base::Code::kInternal, "scheduler cache is inconsistent"};

// The caller's private copies of the aggregates, refreshed incrementally.
// Only nodes with a node object appear: pods the cache still holds for a
// deleted node affect no scheduling pass.
struct Snapshot {
  std::map<std::string, std::shared_ptr<NodeInfo>> nodes;
  std::map<std::string, int64_t> generations;
};

class Cache {
 public:
  // Starts the expiry sweep (every `period`, on the clock's timers) until `stop`.
  static std::shared_ptr<Cache> New(std::shared_ptr<base::clock::Clock> clock, base::clock::Duration ttl,
                                    std::stop_token stop, base::clock::Duration period = std::chrono::seconds(1));
  // No expiry sweep; tests call CleanupAssumedPods.
  static std::shared_ptr<Cache> NewWithoutSweep(std::shared_ptr<base::clock::Clock> clock, base::clock::Duration ttl);
  ~Cache();

  base::Status AssumePod(PodRef pod);
  base::Status FinishBinding(const v1::Pod& pod);
  base::Status ForgetPod(const v1::Pod& pod);
  base::Status AddPod(PodRef pod);
  base::Status UpdatePod(const v1::Pod& old_pod, PodRef new_pod);
  base::Status RemovePod(const v1::Pod& pod);
  base::Status AddNode(NodeRef node);
  base::Status UpdateNode(const v1::Node& old_node, NodeRef new_node);
  base::Status RemoveNode(const v1::Node& node);

  // Replaces every confirmed pod and every node by these; assumed pods stay.
  void Rebuild(const std::vector<NodeRef>& nodes, const std::vector<PodRef>& pods);

  void UpdateSnapshot(Snapshot* snapshot) const;
  // Every pod on every node whose labels match, assumed ones included (the
  // algorithm's pod lister).
  std::vector<PodRef> List(const machinery::labels::Selector& selector) const;

  // Expires the assumed pods whose binding finished and whose deadline lies
  // before `now`.
  void CleanupAssumedPods(base::clock::Time now);
  // One sweep of the expiry loop: CleanupAssumedPods at the clock's now.
  void CleanupExpiredAssumedPods();

  // For tests: whether the key is assumed; the aggregate's copy or null.
  bool IsAssumed(const std::string& key) const;
  std::shared_ptr<NodeInfo> NodeInfoFor(const std::string& node_name) const;

 private:
  struct PodState {
    PodRef pod;
    std::optional<base::clock::Time> deadline;
    bool binding_finished = false;
  };
  struct Node {
    NodeInfo info;
    int64_t generation = 0;
  };

  Cache(std::shared_ptr<base::clock::Clock> clock, base::clock::Duration ttl);

  void AddPodLocked(PodRef pod) REQUIRES(mu_);
  base::Status RemovePodLocked(const v1::Pod& pod) REQUIRES(mu_);
  // The old pod leaves its aggregate, then the new one joins its own; when
  // the removal fails the new pod is not added.
  base::Status UpdatePodLocked(const v1::Pod& old_pod, PodRef new_pod) REQUIRES(mu_);
  // The assumed pod of `key` leaves its aggregate and the cache; when the
  // removal fails the key stays as it was.
  base::Status ExpirePodLocked(const std::string& key, const PodState& ps) REQUIRES(mu_);
  void Touch(Node& n) REQUIRES(mu_) { n.generation = ++generation_; }
  void DropIfEmpty(const std::string& name) REQUIRES(mu_);

  const std::shared_ptr<base::clock::Clock> clock_;
  const base::clock::Duration ttl_;
  mutable base::Mutex mu_;
  int64_t generation_ GUARDED_BY(mu_) = 0;
  std::set<std::string> assumed_ GUARDED_BY(mu_);
  std::map<std::string, PodState> pod_states_ GUARDED_BY(mu_);
  std::map<std::string, Node> nodes_ GUARDED_BY(mu_);
  std::unique_ptr<machinery::util::wait::Periodic> sweep_;
};

}  // namespace unicorv::plugin::pkg::scheduler::schedulercache
