// The eviction and tainting passes over the zone queues, and the queue
// entry and exit the monitor pass calls.
#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/controller/node/metrics.h"
#include "pkg/controller/node/node_controller.h"
#include "pkg/controller/taints.h"
#include "pkg/controller/event_items.h"

namespace unicorv::pkg::controller::node {

namespace {

// Written as the pod's status reason and also read back, so a pod that already carries it is not
// stamped again.
constexpr char kNodeLost[] = "NodeLost";

// Gives name_namespace(uid), such as web_default(42), so that pods recreated under one name can be
// told apart in messages.
std::string PodDesc(const v1::Pod& p) {
  return fmt::format("{}_{}({})", p.ObjectMeta.Name, p.ObjectMeta.Namespace, p.ObjectMeta.UID);
}

}  // namespace

// Queues the node under its name in its zone's eviction queue. The UID goes along as the entry's
// value, and DoEvictionPass hands it to DeletePods. The result is what the queue's Add returns.
bool NodeController::EvictPods(const v1::Node& node) {
  base::MutexLock l(evictor_mu_);
  return ZoneQueue(zone_pod_evictor_, GetZoneKey(node))->Add(node.ObjectMeta.Name, node.ObjectMeta.UID);
}

bool NodeController::MarkNodeForTainting(const v1::Node& node) {
  base::MutexLock l(evictor_mu_);
  return ZoneQueue(zone_tainter_, GetZoneKey(node))->Add(node.ObjectMeta.Name, node.ObjectMeta.UID);
}

bool NodeController::CancelPodEviction(const v1::Node& node) {
  base::MutexLock l(evictor_mu_);
  bool was = ZoneQueue(zone_pod_evictor_, GetZoneKey(node))->Remove(node.ObjectMeta.Name);
  if (was) { UNICORV_V(2)("Cancelling pod Eviction on Node: {}", node.ObjectMeta.Name); }
  return was;
}

// Takes off both taints first, and the node leaves the tainting queue only when both removals
// succeeded. The first failure returns at once with the entry still queued. The bool is the result
// of the queue's Remove.
std::pair<bool, Error> NodeController::MarkNodeAsHealthy(const v1::Node& node) {
  base::MutexLock l(evictor_mu_);
  for (const char* key : {kUnreachableTaintKey, kNotReadyTaintKey}) {
    if (auto err = RemoveTaintOffNode(*api_, node.ObjectMeta.Name, NoExecuteTaint(key), &node, *clock_)) {
      base::LogError("Failed to remove taint from node {}: {}", node.ObjectMeta.Name, err.Text());
      return {false, err};
    }
  }
  return {ZoneQueue(zone_tainter_, GetZoneKey(node))->Remove(node.ObjectMeta.Name), {}};
}

// Offers the entries of each zone's queue to the callback, which deletes the node's pods.
// evictor_mu_ is held throughout, API calls included, so queueing and cancelling wait until the
// pass is over.
void NodeController::DoEvictionPass() {
  base::MutexLock l(evictor_mu_);
  for (auto& [zone, q] : zone_pod_evictor_) {
    q->Try([this](const TimedValue& v) -> std::pair<bool, Duration> {
      auto [node, err] = node_lister_->Get(v.Value);
      // A failed or empty lookup costs only the metric. The pods are still deleted, since
      // DeletePods works from the node's name.
      if (machinery::api::errors::IsNotFound(err)) {
        base::LogWarning("Node {} no longer present in nodeLister!", v.Value);
      } else if (err) {
        base::LogWarning("Failed to get Node {} from the nodeLister: {}", v.Value, err.Text());
      } else if (node) {
        Metrics().evictions->WithLabelValues({GetZoneKey(*node)})->Inc();
      }
      // The pointer form of any_cast gives null for another type instead of throwing, and the UID
      // then falls back to an empty string.
      const auto* uid = std::any_cast<std::string>(&v.UID);
      auto [remaining, derr] = DeletePods(v.Value, uid ? *uid : "");
      if (derr) {
        HandleError(fmt::format("unable to evict node {}: {}", base::strings::Quote(v.Value), derr.Text()));
        return {false, Duration::zero()};
      }
      // Pods that are still terminating do not hold the entry back: the callback reports true once
      // the deletions have been requested.
      if (remaining) base::LogInfo("Pods awaiting deletion due to NodeController eviction");
      return {true, Duration::zero()};
    });
  }
}

// Works through the tainting queues as DoEvictionPass does through the eviction queues, but needs
// the node itself, because its Ready status decides which taint to set.
void NodeController::DoTaintingPass() {
  base::MutexLock l(evictor_mu_);
  for (auto& [zone, q] : zone_tainter_) {
    q->Try([this](const TimedValue& v) -> std::pair<bool, Duration> {
      auto [node, err] = node_lister_->Get(v.Value);
      // Without a node there is nothing to taint, so the entry counts as done.
      if (machinery::api::errors::IsNotFound(err) || (!err && !node)) {
        base::LogWarning("Node {} no longer present in nodeLister!", v.Value);
        return {true, Duration::zero()};
      }
      if (err) {
        base::LogWarning("Failed to get Node {} from the nodeLister: {}", v.Value, err.Text());
        // A lookup failure may pass, so the entry is reported as not done, with a delay of 50 ms.
        return {false, std::chrono::milliseconds(50)};
      }
      Metrics().evictions->WithLabelValues({GetZoneKey(*node)})->Inc();
      auto [i, ready] = api::helper::GetNodeCondition(&node->Status, "Ready");
      // A node that no longer shows a Ready condition is taken as unreachable.
      std::string status = ready ? ready->Status : "Unknown";
      v1::Taint add, remove;
      // The two taints exclude each other: "False" adds not-ready and removes unreachable,
      // "Unknown" does the reverse, and another status drops the request.
      if (status == "False") {
        add = NoExecuteTaint(kNotReadyTaintKey), remove = NoExecuteTaint(kUnreachableTaintKey);
      } else if (status == "Unknown") {
        add = NoExecuteTaint(kUnreachableTaintKey), remove = NoExecuteTaint(kNotReadyTaintKey);
      } else {
        UNICORV_V(4)("Node {} was in a taint queue, but it's ready now. Ignoring taint request.", v.Value);
        return {true, Duration::zero()};
      }
      return {SwapNodeControllerTaint(add, remove, *node), Duration::zero()};
    });
  }
}

// Adds before it removes, so a node changing from one taint to the other is not left with neither
// between the two writes. If the add fails, the removal is not tried. False tells DoTaintingPass
// that the swap is incomplete.
bool NodeController::SwapNodeControllerTaint(const v1::Taint& add, const v1::Taint& remove, const v1::Node& node) {
  // A copy, because the time has to be set and `add` is const.
  v1::Taint t = add;
  t.TimeAdded = Now();
  const auto& name = node.ObjectMeta.Name;
  if (auto err = AddOrUpdateTaintOnNode(*api_, name, t, *clock_)) {
    HandleError(fmt::format("unable to taint {} unresponsive Node {}: {}", t.ToString(), base::strings::Quote(name),
                            err.Text()));
    return false;
  }
  UNICORV_V(4)("Added {} Taint to Node {}", t.ToString(), name);
  if (auto err = RemoveTaintOffNode(*api_, name, remove, &node, *clock_)) {
    HandleError(
        fmt::format("unable to remove {} unneeded taint from unresponsive Node {}: {}", remove.ToString(),
                    base::strings::Quote(name),
                    err.Text()));
    return false;
  }
  UNICORV_V(4)("Made sure that Node {} has no {} Taint", name, remove.ToString());
  return true;
}

// Returns the pod as the API stored it, so that the caller goes on with the written version. An
// already stamped pod comes back unchanged and without a write.
std::pair<v1::Pod, Error> NodeController::SetPodTerminationReason(const v1::Pod& pod, const std::string& node_name) {
  if (pod.Status.Reason == kNodeLost) return {pod, {}};
  v1::Pod stamped = pod;
  stamped.Status.Reason = kNodeLost;
  stamped.Status.Message = fmt::format("Node {} which was running pod {} is unresponsive", node_name, pod.ObjectMeta.Name);
  return api_->UpdatePodStatus(stamped);
}

// Stamps and deletes the pods of one node. The bool is true when some pod is still on its way out,
// either deleted here or already terminating. On an error it is false and says nothing about the
// pods.
std::pair<bool, Error> NodeController::DeletePods(const std::string& node_name, const std::string& uid) {
  auto [pods, err] = api_->ListPodsOnNode(node_name);
  if (err) return {false, err};
  // A node without pods gets no event, so passes that find nothing stay silent.
  if (!pods.empty()) {
    RecordNodeEvent(node_name, uid, "Normal", "DeletingAllPods", fmt::format("Deleting all Pods from Node {}.", node_name));
  }
  bool remaining = false;
  std::vector<Error> conflicts;
  for (auto pod : pods) {
    if (pod.Spec.NodeName != node_name) continue;
    auto [written, uerr] = SetPodTerminationReason(pod, node_name);
    // A conflict means the pod changed since it was listed. It is skipped and noted, so that the
    // other pods are still handled and the error is returned at the end.
    if (machinery::api::errors::IsConflict(uerr)) {
      conflicts.emplace_back(base::Status(
          base::Code::kAborted, fmt::format("update status failed for pod {}: {}", base::strings::Quote(PodDesc(pod)),
                                            uerr.Text())));
      continue;
    }
    // Another failure leaves the pod to the steps below, as read.
    if (!uerr) pod = std::move(written);
    // The pod is already being deleted, so no second request is sent, but it still counts as
    // remaining.
    if (pod.ObjectMeta.DeletionGracePeriodSeconds) {
      remaining = true;
      continue;
    }
    // A lookup without an error means that a daemon set covers the pod; such pods are left in
    // place and do not count as remaining.
    if (auto [ds, ds_err] = daemon_set_lister_->GetPodDaemonSets(pod); !ds_err) continue;
    UNICORV_V(2)("Starting deletion of pod {}/{}", pod.ObjectMeta.Namespace, pod.ObjectMeta.Name);
    if (recorder_) {
      recorder_->Event(machinery::runtime::Object::From(pod), "Normal", "NodeControllerEviction",
                       fmt::format("Marking for deletion Pod {} from Node {}", pod.ObjectMeta.Name, node_name));
    }
    // No grace period is passed, so none is imposed from here. The first failed deletion ends the
    // loop.
    if (auto derr = api_->DeletePod(pod.ObjectMeta.Namespace, pod.ObjectMeta.Name, std::nullopt)) return {false, derr};
    remaining = true;
  }
  // Reported even when other pods were deleted, so DoEvictionPass sees the node as unfinished.
  if (!conflicts.empty()) return {false, machinery::util::errors::NewAggregate(conflicts)};
  return {remaining, {}};
}

}  // namespace unicorv::pkg::controller::node
