// The monitor pass: registers new nodes, forgets gone ones, marks silent
// nodes Unknown and queues or cancels their eviction (or tainting).
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <thread>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/reflect/print.h"
#include "machinery/util/runtime/runtime.h"
#include "machinery/util/wait/wait.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/controller/node/metrics.h"
#include "pkg/controller/node/node_controller.h"
#include "pkg/util/version/version.h"

namespace unicorv::pkg::controller::node {

// Defined in node_controller.cc. The declaration has to stay outside the unnamed namespace below,
// or it would name a different function local to this file.
const pkg::util::version::Version& PodReadinessVersion();

namespace {

constexpr char kReady[] = "Ready";
constexpr char kTrue[] = "True";
constexpr char kFalse[] = "False";
constexpr char kUnknown[] = "Unknown";
// These conditions turn Unknown together with Ready once a node has been silent for longer than
// its grace period.
constexpr const char* kOtherConditions[] = {"OutOfDisk", "MemoryPressure", "DiskPressure"};

// The clock counts nanoseconds in 64 bits: about 292 years each side of
// 1970. A time outside 1843-2096 (an unset one reads year 1) is read as
// that edge, so the differences and sums below stay within the count.
base::clock::Time ToTime(const metav1::Time& t) {
  // 4e9 seconds are 4e18 nanoseconds. Two times at opposite edges differ by 8e18, which still fits
  // below the 64-bit limit of about 9.22e18.
  constexpr int64_t kEdge = 4'000'000'000;  // seconds
  const int64_t s = std::clamp<int64_t>(t.UnixSeconds(), -kEdge, kEdge);
  return base::clock::Time(std::chrono::duration_cast<base::clock::Time::duration>(
      std::chrono::seconds(s) + std::chrono::nanoseconds(t.Nanos())));
}

// Exact equality: seconds, nanoseconds and zone.
bool Same(const metav1::Time& a, const metav1::Time& b) { return a.Equal(b) && a.zone() == b.zone(); }

// Gives the index of the first condition of that type, or -1. An index stays usable after
// conditions are appended, where a pointer into the list might not.
int ConditionIndex(const v1::NodeStatus& s, std::string_view type) {
  for (size_t i = 0; i < s.Conditions.size(); ++i) {
    if (s.Conditions[i].Type == type) return static_cast<int>(i);
  }
  return -1;
}

// The result points into s, or is null when the type is absent. Do not keep it across an append to
// the conditions or an overwrite of s.
const v1::NodeCondition* Condition(const v1::NodeStatus& s, std::string_view type) {
  int i = ConditionIndex(s, type);
  return i < 0 ? nullptr : &s.Conditions[i];
}

// A span as durations print, "41s".
std::string DurationText(base::clock::Duration d) {
  return metav1::Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()}.String();
}

}  // namespace

// Judges silence by this controller's clock: the probe timestamp is the moment a changed heartbeat
// was noticed here, not the time the node wrote into it. Past the grace period, the conditions in
// *node become Unknown and are written through the API. r.observed keeps the Ready condition as it
// was before any change, and r.err is set only when the write fails.
NodeController::UpdateResult NodeController::TryUpdateNodeStatus(v1::Node* node) {
  const auto& name = node->ObjectMeta.Name;
  UpdateResult r;
  int ready = ConditionIndex(node->Status, kReady);
  r.has_current = ready >= 0;
  if (ready < 0) {
    r.observed.Type = kReady;
    r.observed.Status = kUnknown;
    r.observed.LastHeartbeatTime = node->ObjectMeta.CreationTimestamp;
    r.observed.LastTransitionTime = node->ObjectMeta.CreationTimestamp;
    r.grace = settings_.node_startup_grace_period;
    // Rewritten on each call while Ready is missing, so the probe timestamp found below is the
    // creation time.
    node_status_map_[name] = {node->ObjectMeta.CreationTimestamp, node->ObjectMeta.CreationTimestamp, node->Status};
  } else {
    r.observed = node->Status.Conditions[ready];
    r.grace = settings_.node_monitor_grace_period;
  }

  auto saved_it = node_status_map_.find(name);
  // This points into the map entry, and posted points into the node. Both are read only before the
  // entry is overwritten and before conditions are appended.
  const v1::NodeCondition* saved_cond = saved_it == node_status_map_.end() ? nullptr
                                                                           : Condition(saved_it->second.status, kReady);
  const v1::NodeCondition* posted = ready >= 0 ? &node->Status.Conditions[ready] : nullptr;
  NodeStatusData saved;
  if (saved_it == node_status_map_.end()) {
    base::LogWarning("Missing timestamp for Node {}. Assuming now as a timestamp.", name);
    saved = {Now(), Now(), node->Status};
  } else if (!saved_cond && posted) {
    UNICORV_V(1)("Creating timestamp entry for newly observed Node {}", name);
    // The first Ready condition seen for a known node starts its grace period now, whatever times
    // the condition carries.
    saved = {Now(), Now(), node->Status};
  } else if (saved_cond && !posted) {
    base::LogError("ReadyCondition was removed from Status of Node {}", name);
    saved = {Now(), Now(), node->Status};
  } else if (saved_cond && posted && !Same(saved_cond->LastHeartbeatTime, posted->LastHeartbeatTime)) {
    // A new heartbeat alone keeps the old transition time. It moves to now only if the posted
    // LastTransitionTime changed as well, because the eviction timeout of a NotReady node is
    // counted from it.
    metav1::Time transition = saved_it->second.readyTransitionTimestamp;
    if (!Same(saved_cond->LastTransitionTime, posted->LastTransitionTime)) {
      // The posted condition in the source form: its texts are the node's
      // own, quoted so that they cannot break the line.
      UNICORV_V(3)("ReadyCondition for Node {} transitioned from {} to {}", name, saved_cond->Status,
                   machinery::reflect::SourceText(*posted));
      transition = Now();
    }
    if (base::VEnabled(5)) {
      // Both statuses whole, in the source form: their texts are the node's.
      UNICORV_V(5)("Node {} ReadyCondition updated. Updating timestamp: {} vs {}.", name,
                   machinery::reflect::SourceText(saved_it->second.status), machinery::reflect::SourceText(node->Status));
    } else {
      UNICORV_V(3)("Node {} ReadyCondition updated. Updating timestamp.", name);
    }
    saved = {Now(), transition, node->Status};
  } else {
    // No new heartbeat: the entry stays as it is, so the silence measured from its probe timestamp
    // keeps growing from pass to pass.
    saved = saved_it->second;
  }
  node_status_map_[name] = saved;

  auto now = Now();
  // Strictly later: with the last probe at second 100 and a grace of 40 s, second 140 still
  // returns here and only a later time goes on.
  if (!(ToTime(saved.probeTimestamp) + r.grace < ToTime(now))) return r;
  if (ready < 0) {
    UNICORV_V(2)("node {} is never updated by corvlet", name);
    v1::NodeCondition c;
    c.Type = kReady;
    c.Status = kUnknown;
    c.Reason = "NodeStatusNeverUpdated";
    c.Message = "Corvlet never posted node status.";
    c.LastHeartbeatTime = node->ObjectMeta.CreationTimestamp;
    c.LastTransitionTime = now;
    node->Status.Conditions.push_back(c);
    // The append may have moved the list's storage, so the condition is reached by index or a new
    // lookup from here on.
    ready = static_cast<int>(node->Status.Conditions.size()) - 1;
  } else {
    UNICORV_V(4)("node {} hasn't been updated for {}. Last ready condition is: {}", name,
                 DurationText(ToTime(now) - ToTime(saved.probeTimestamp)), machinery::reflect::FieldsText(r.observed));
    // A condition that is already Unknown is left untouched. Its transition time then survives,
    // and the comparison further down finds nothing to write.
    if (r.observed.Status != kUnknown) {
      auto& c = node->Status.Conditions[ready];
      c.Status = kUnknown;
      c.Reason = "NodeStatusUnknown";
      c.Message = "Corvlet stopped posting node status.";
      c.LastHeartbeatTime = r.observed.LastHeartbeatTime;
      c.LastTransitionTime = now;
    }
  }
  auto t = Now();
  for (const char* type : kOtherConditions) {
    // Looked up afresh for each type, since an earlier round may have appended to the list.
    int i = ConditionIndex(node->Status, type);
    if (i < 0) {
      UNICORV_V(2)("Condition {} of node {} was never updated by corvlet", type, name);
      v1::NodeCondition c;
      c.Type = type;
      c.Status = kUnknown;
      c.Reason = "NodeStatusNeverUpdated";
      c.Message = "Corvlet never posted node status.";
      c.LastHeartbeatTime = node->ObjectMeta.CreationTimestamp;
      c.LastTransitionTime = t;
      node->Status.Conditions.push_back(c);
      continue;
    }
    auto& c = node->Status.Conditions[i];
    UNICORV_V(4)("node {} hasn't been updated for {}. Last {} is: {}", name,
                 DurationText(ToTime(now) - ToTime(saved.probeTimestamp)), type, machinery::reflect::FieldsText(c));
    if (c.Status != kUnknown) {
      c.Status = kUnknown;
      c.Reason = "NodeStatusUnknown";
      c.Message = "Corvlet stopped posting node status.";
      c.LastTransitionTime = t;
    }
  }
  // The Ready index may have moved only by appends after it.
  const auto& cur = *Condition(node->Status, kReady);
  // Only a change of the Ready condition leads to a write; the other conditions go along with it.
  // A node that had no Ready condition gets here with a Reason and Message that r.observed lacks,
  // so it counts as changed.
  if (cur == r.observed) return r;
  auto [written, err] = api_->UpdateNodeStatus(*node);
  if (err) {
    base::LogError("Error updating node {}: {}", name, err.Text());
    // At this point *node already holds the unwritten changes and the map entry does not, so a
    // retry has to start from a fresh copy.
    r.err = err;
    return r;
  }
  // Keep the written copy's metadata (its resource version) for a later
  // write in the same pass.
  node->ObjectMeta = written.ObjectMeta;
  // The probe timestamp is kept, since this write is no sign of life from the node. Storing the
  // status with its new Ready condition matters too: without it, the next pass would take that
  // condition for a newly posted one and restart the grace period.
  node_status_map_[name] = {saved.probeTimestamp, Now(), node->Status};
  return r;
}

// Compares the listed nodes with the known ones by name, changing neither. Deleted nodes are
// returned as the copies stored when they were registered, as the list no longer has them.
std::pair<std::vector<v1::Node>, std::vector<v1::Node>> NodeController::CheckForNodeAddedDeleted(
    const std::vector<v1::Node>& nodes) {
  std::vector<v1::Node> added, deleted;
  for (const auto& n : nodes) {
    if (!known_node_set_.count(n.ObjectMeta.Name)) added.push_back(n);
  }
  // Known plus added equals the listed count when no known node is gone, which spares the second
  // search. With a and b known and b and c listed, added is c, and 2 + 1 differs from 2, so a is
  // looked for and found missing.
  if (known_node_set_.size() + added.size() != nodes.size()) {
    std::set<std::string> listed;
    for (const auto& n : nodes) listed.insert(n.ObjectMeta.Name);
    for (const auto& [name, n] : known_node_set_) {
      if (!listed.count(name)) deleted.push_back(n);
    }
  }
  return {added, deleted};
}

// One full pass: register and forget nodes, refresh each status, act on each Ready condition, then
// hand the conditions per zone to HandleDisruption. A failed list ends the pass before anything
// has changed; trouble with a single node only skips that node or one of its steps.
Error NodeController::MonitorNodeStatus() {
  auto [refs, list_err] = node_lister_->List(machinery::labels::Selector::Everything());
  if (list_err) return list_err;
  std::vector<v1::Node> nodes;
  // Copied because the pass edits its nodes, while the lister's objects are shared.
  for (const auto& r : refs) nodes.push_back(*r);
  auto [added, deleted] = CheckForNodeAddedDeleted(nodes);
  for (const auto& n : added) {
    const auto& name = n.ObjectMeta.Name;
    UNICORV_V(1)("NodeController observed a new Node: {}", base::strings::Quote(name));
    RecordNodeEvent(name, n.ObjectMeta.UID, "Normal", "RegisteredNode",
                    fmt::format("Registered Node {} in NodeController", name));
    known_node_set_[name] = n;
    auto zone = GetZoneKey(n);
    if (!zone_states_.count(zone)) {
      zone_states_[zone] = ZoneState::kInitial;
      {
        // The lock covers only the creation of the zone's queue. ZoneRate and ZoneQueued take the
        // same one to read the active queues.
        base::MutexLock l(evictor_mu_);
        ZoneQueue(ActiveQueues(), zone);
      }
      base::LogInfo("Initializing eviction metric for zone: {}", zone);
      // Adding zero makes the zone's series appear with the value 0 before the first eviction.
      Metrics().evictions->WithLabelValues({zone})->Add(0);
    }
    if (use_taint_based_evictions_) {
      MarkNodeAsHealthy(n);
    } else {
      CancelPodEviction(n);
    }
  }
  for (const auto& n : deleted) {
    const auto& name = n.ObjectMeta.Name;
    UNICORV_V(1)("NodeController observed a Node deletion: {}", name);
    RecordNodeEvent(name, n.ObjectMeta.UID, "Normal", "RemovingNode",
                    fmt::format("Removing Node {} from NodeController", name));
    known_node_set_.erase(name);
  }

  // The judged copies stay here for the pass: the zone conditions point
  // into them.
  std::deque<v1::Node> judged;
  std::map<std::string, std::vector<const v1::NodeCondition*>> zone_conditions;
  auto& real = base::clock::RealClock::Get();
  for (const auto& listed : nodes) {
    // Appending to a deque leaves references to its earlier elements valid; a vector could move
    // them and break the pointers in zone_conditions.
    judged.push_back(listed);
    v1::Node& node = judged.back();
    // A copy, because the retry loop overwrites the whole node.
    const std::string name = node.ObjectMeta.Name;
    // At once, then every 20 ms for at most 100 ms more, each retry on a
    // fresh copy.
    auto give_up = real.SteadyNow() + std::chrono::milliseconds(100);
    // If calls take no time and each write fails, tries happen at 0, 20, 40, 60, 80 and 100 ms,
    // and the check after the last one ends the loop. The real clock is used here even when the
    // controller was given another.
    UpdateResult res = TryUpdateNodeStatus(&node);
    Error err = res.err;
    while (err) {
      auto [fresh, get_err] = api_->Get(name, "");
      if (get_err) {
        base::LogError("Failed while getting a Node to retry updating NodeStatus. Probably Node {} was deleted.", name);
        err = get_err;
        break;
      }
      node = fresh;
      if (real.SteadyNow() >= give_up) {
        err = Error(machinery::util::wait::ErrConditionTimedOut());
        break;
      }
      real.Sleep(std::chrono::milliseconds(20));
      res = TryUpdateNodeStatus(&node);
      err = res.err;
    }
    if (err) {
      base::LogError("Update status  of Node {} from NodeController error : {}. Skipping - no pods will be evicted.", name,
                     err.Text());
      // Leaving here also keeps the node out of its zone's conditions for this pass.
      continue;
    }
    // Null when the node had no Ready condition before this pass, even if one has just been added.
    // The null still goes into the zone's list, but the node itself is not acted on until a later
    // pass.
    const v1::NodeCondition* current = res.has_current ? Condition(node.Status, kReady) : nullptr;
    // Master nodes do not count towards the state of their zone, though they are still handled
    // below.
    if (!IsMasterNode(name)) zone_conditions[GetZoneKey(node)].push_back(current);
    auto decision = Now();
    if (!current) continue;
    // The branches below go by the condition as it was before this pass. A node found silent just
    // now has observed True and current Unknown, so it takes the True branch once more and its
    // eviction is considered from the next pass on.
    const auto& observed = res.observed;
    const auto saved = node_status_map_[name];
    auto timeout = settings_.pod_eviction_timeout;
    // NotReady nodes are timed from the Ready transition. With a transition at second 1000 and a
    // timeout of 300 s, pods are queued only after second 1300. Under taint based evictions no
    // timeout is applied here.
    if (observed.Status == kFalse) {
      if (use_taint_based_evictions_) {
        // A node carrying the taint of the opposite state has it exchanged directly; otherwise it
        // goes to the taint queue.
        if (api::helper::TaintExists(node.Spec.Taints, NoExecuteTaint(kUnreachableTaintKey))) {
          if (!SwapNodeControllerTaint(NoExecuteTaint(kNotReadyTaintKey), NoExecuteTaint(kUnreachableTaintKey), node)) {
            base::LogError("Failed to instantly swap UnreachableTaint to NotReadyTaint. Will try again in the next cycle.");
          }
        } else if (MarkNodeForTainting(node)) {
          UNICORV_V(2)("Node {} is NotReady as of {}. Adding it to the Taint queue.", name, decision.String());
        }
      } else if (ToTime(saved.readyTransitionTimestamp) + timeout < ToTime(decision)) {
        if (EvictPods(node)) {
          UNICORV_V(2)("Node is NotReady. Adding Pods on Node {} to eviction queue: {} is later than {} + {}", name,
                       decision.String(), saved.readyTransitionTimestamp.String(), DurationText(timeout));
        }
      }
    }
    // An Unknown node is timed from its last probe, not from the transition: the transition was
    // stamped by this controller only after the grace period, so counting from it would add that
    // period to the timeout.
    if (observed.Status == kUnknown) {
      if (use_taint_based_evictions_) {
        if (api::helper::TaintExists(node.Spec.Taints, NoExecuteTaint(kNotReadyTaintKey))) {
          if (!SwapNodeControllerTaint(NoExecuteTaint(kUnreachableTaintKey), NoExecuteTaint(kNotReadyTaintKey), node)) {
            base::LogError("Failed to instantly swap NotReadyTaint to UnreachableTaint. Will try again in the next cycle.");
          }
        } else if (MarkNodeForTainting(node)) {
          UNICORV_V(2)("Node {} is unresponsive as of {}. Adding it to the Taint queue.", name, decision.String());
        }
      } else if (ToTime(saved.probeTimestamp) + timeout < ToTime(decision)) {
        if (EvictPods(node)) {
          UNICORV_V(2)("Node is unresponsive. Adding Pods on Node {} to eviction queues: {} is later than {} + {}", name,
                       decision.String(), saved.probeTimestamp.String(), DurationText(timeout));
        }
      }
    }
    if (observed.Status == kTrue) {
      if (use_taint_based_evictions_) {
        auto [removed, herr] = MarkNodeAsHealthy(node);
        if (herr) {
          base::LogError("Failed to remove taints from node {}. Will retry in next iteration.", name);
        } else if (removed) {
          UNICORV_V(2)("Node {} is healthy again, removing all taints", name);
        }
      } else if (CancelPodEviction(node)) {
        UNICORV_V(2)("Node {} is ready again, cancelled pod eviction", name);
      }
    }
    // True only in the pass that itself turned Ready from True to something else, so the event and
    // the pod updates happen once per such change. In the next pass observed is no longer True.
    if (current->Status != kTrue && observed.Status == kTrue) {
      RecordNodeStatusChange(node, "NodeNotReady");
      if (auto merr = MarkAllPodsNotReady(node)) {
        machinery::util::runtime::HandleError(base::Status(
            base::Code::kUnknown, fmt::format("Unable to mark all pods NotReady on node {}: {}", name, merr.Text())));
      }
    }
    if (current->Status != kTrue && cloud_) {
      auto [exists, cerr] = NodeExistsInCloudProvider(name);
      // An error leaves the node in place; only a definite answer that the instance does not exist
      // leads to deletion.
      if (cerr) {
        base::LogError("Error determining if node {} exists in cloud: {}", name, cerr.Text());
      } else if (!exists) {
        UNICORV_V(2)("Deleting node (no longer present in cloud provider): {}", name);
        RecordNodeEvent(name, node.ObjectMeta.UID, "Normal", "DeletingNode",
                        fmt::format("Deleting Node {} because it's not present according to cloud provider", name));
        // The task may run after this pass is over, so it holds its own reference to the API and
        // its own copy of the name, and nothing of the controller. If the queue refuses it, the
        // node stays, and a later pass asks again while it is listed and not Ready.
        bool queued = cloud_deletions_.TrySubmit([api = api_, name] {
          if (auto derr = ForcefullyDeleteNode(*api, name)) {
            base::LogError("Unable to forcefully delete node {}: {}", base::strings::Quote(name), derr.Text());
          }
        });
        if (!queued) base::LogError("Unable to forcefully delete node {}: too many deletions waiting",
                                    base::strings::Quote(name));
      }
    }
  }
  // Has to run while judged is still in scope, since the zone conditions point into it.
  HandleDisruption(zone_conditions, nodes);
  return {};
}

// Three outcomes: found, certainly absent, or not known. A missing provider, one without instance
// support and any other lookup error all give an error, so false without an error means the
// provider reported the instance as not found.
std::pair<bool, Error> NodeController::NodeExistsInCloudProvider(const std::string& name) const {
  auto* instances = cloud_ ? cloud_->GetInstances() : nullptr;
  if (!instances) return {false, Error(base::Unimplemented("cloud provider doesn't support instances."))};
  auto id = instances->ExternalID(name);
  if (id.ok()) return {true, {}};
  if (base::Is(id.status(), cloudprovider::kInstanceNotFound)) return {false, {}};
  return {false, Error(id.status())};
}

// A free function, so that the queued deletion needs no controller, which might be gone by then.
Error ForcefullyDeleteNode(API& api, const std::string& name) {
  if (auto err = api.DeleteNode(name)) {
    return Error(base::Status(base::Code::kUnknown,
                              fmt::format("unable to delete node {}: {}", base::strings::Quote(name), err.Text())));
  }
  return {};
}

// Sets the Ready condition of the node's pods to False. One failed update does not stop the
// others; the texts are collected and returned as one error, such as "a; b" for two failures.
// Nodes with an outdated agent are passed over, and that counts as success.
Error NodeController::MarkAllPodsNotReady(const v1::Node& node) {
  if (NodeRunningOutdatedAgent(node)) return {};
  const auto& name = node.ObjectMeta.Name;
  UNICORV_V(2)("Update ready status of pods on node [{}]", name);
  auto [pods, err] = api_->ListPodsOnNode(name);
  if (err) return err;
  std::vector<std::string> errs;
  // Taken by value, so that the edit through c below changes this loop's own pod.
  for (auto pod : pods) {
    if (pod.Spec.NodeName != name) continue;
    auto [i, c] = api::helper::GetPodCondition(&pod.Status, "Ready");
    // Pods without a Ready condition are left as they are; none is added.
    if (!c) continue;
    c->Status = kFalse;
    UNICORV_V(2)("Updating ready status of pod {} to false", pod.ObjectMeta.Name);
    if (auto [_, uerr] = api_->UpdatePodStatus(pod); uerr) {
      // Quoted with escapes: the pod's texts cannot break the line.
      base::LogWarning("Failed to update status for pod {}: {}",
                       base::strings::Quote(fmt::format("{}_{}({})", pod.ObjectMeta.Name, pod.ObjectMeta.Namespace,
                                                        pod.ObjectMeta.UID)),
                       uerr.Text());
      errs.push_back(uerr.Text());
    }
  }
  if (errs.empty()) return {};
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) text += (i ? "; " : "") + errs[i];
  return Error(base::Status(base::Code::kUnknown, text));
}

// A version that cannot be parsed counts as outdated, so the pods of such a node keep their
// status. Of readable versions, v1.1.9 is outdated and v1.2.0 is not.
bool NodeController::NodeRunningOutdatedAgent(const v1::Node& node) const {
  const auto& text = node.Status.NodeInfo.CorvletVersion;
  auto v = pkg::util::version::ParseSemantic(text);
  if (!v.ok()) {
    base::LogError("couldn't parse version {} of node {}", base::strings::Quote(text), v.status().message());
    return true;
  }
  if (v->LessThan(PodReadinessVersion())) {
    base::LogInfo(
        "Node {} running corvlet at ({}) which is less than the minimum version that allows nodecontroller to mark "
        "pods NotReady ({}).",
        node.ObjectMeta.Name, text, PodReadinessVersion().String());
    return true;
  }
  return false;
}

}  // namespace unicorv::pkg::controller::node
