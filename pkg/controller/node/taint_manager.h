// Deletes the pods of nodes with NoExecute taints they do not tolerate: at
// once when some taint is not tolerated, after the shortest matching
// toleration time otherwise, never when every match tolerates for ever. It
// watches nothing itself: the node lifecycle controller hands it every pod
// and node event. Node updates are handled before pod updates.
//
// Thread safety: PodUpdated and NodeUpdated may be called from any thread;
// Run handles the updates on its own thread; deletions run on the worker
// queue's pool.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "client/tools/record/event.h"
#include "pkg/controller/node/api.h"
#include "pkg/controller/node/timed_workers.h"

namespace unicorv::pkg::controller::node {

std::vector<v1::Taint> GetNoExecuteTaints(const std::vector<v1::Taint>& taints);
// 0 for none; -1 s ("for ever") when no toleration has seconds; else the
// smallest (held at a century), 0 for any that is not positive.
base::clock::Duration GetMinTolerationTime(const std::vector<v1::Toleration>& tolerations);

class NoExecuteTaintManager {
 public:
  struct Options {
    base::clock::Clock* clock = nullptr;  // null: the real one
    RetryBackoff retry;                    // for deletions that failed
  };
  NoExecuteTaintManager(std::shared_ptr<API> api, std::shared_ptr<client::tools::record::EventRecorder> recorder,
                        Options options);

  // Either pod or node may be null (added / deleted).
  void PodUpdated(const v1::Pod* old_pod, const v1::Pod* new_pod);
  void NodeUpdated(const v1::Node* old_node, const v1::Node* new_node);

  // Handles updates until stop.
  void Run(std::stop_token stop);
  // Handles what is queued now, on the caller's thread (for tests).
  void HandlePending();

  TimedWorkerQueue& queue() { return queue_; }

 private:
  struct NodeItem {
    std::optional<v1::Node> old_node, new_node;
    std::vector<v1::Taint> new_taints;
  };
  struct PodItem {
    std::optional<v1::Pod> old_pod, new_pod;
    std::vector<v1::Toleration> new_tolerations;
  };

  bool HandleOne();
  void HandleNodeUpdate(const NodeItem& item);
  void HandlePodUpdate(const PodItem& item);
  void ProcessPodOnNode(const std::string& ns, const std::string& name, const std::string& node,
                        const std::vector<v1::Toleration>& tolerations, const std::vector<v1::Taint>& taints,
                        base::clock::Time now);
  void CancelWorkWithEvent(const std::string& ns, const std::string& name);
  // "Marking for deletion Pod ns/name" and "Cancelling deletion of Pod
  // ns/name", each a "TaintManagerEviction" event on the pod.
  void EmitPodDeletionEvent(const std::string& ns, const std::string& name);
  void EmitCancelPodDeletionEvent(const std::string& ns, const std::string& name);
  void Emit(const std::string& ns, const std::string& name, const std::string& message);
  std::pair<std::vector<v1::Pod>, Error> PodsAssignedToNode(const std::string& node);
  Error DeletePod(const WorkArgs& args, int attempt);

  std::shared_ptr<API> api_;
  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
  base::clock::Clock* const clock_;
  std::stop_token stop_;

  base::Mutex mu_;
  base::CondVar changed_;
  std::deque<NodeItem> node_items_ GUARDED_BY(mu_);
  std::deque<PodItem> pod_items_ GUARDED_BY(mu_);

  base::Mutex tainted_mu_;
  std::map<std::string, std::vector<v1::Taint>> tainted_nodes_ GUARDED_BY(tainted_mu_);

  // Last: its destructor waits for running deletions, which use the above.
  TimedWorkerQueue queue_;
};

}  // namespace unicorv::pkg::controller::node
