// Placement of a daemon pod: simulate the daemon set's pod on the node and
// sort the fit check's reasons into wanted / placeable / keepable.
#include <fmt/format.h>

#include <set>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/controller/daemon/daemon_controller.h"
#include "pkg/controller/daemon/fit.h"
#include "pkg/controller/daemon/util/daemonset_util.h"
#include "plugin/pkg/scheduler/algorithm/predicates/error.h"
#include "plugin/pkg/scheduler/algorithm/predicates/node_conditions.h"

namespace unicorv::pkg::controller::daemon {

namespace {

namespace predicates = sched::algorithm::predicates;

// These sets hold the exact strings GetReason() returns. A reason in this one ends the check with
// an empty placement, no event and no error.
const std::set<std::string> kOperatorChoice = {"MatchNodeSelector", "HostName", "CheckNodeLabelPresence",
                                               "PodFitsHostPorts"};
// These leave the node wanted and a running pod in place; they only stop a new pod from being
// placed, and each one is reported as an event.
const std::set<std::string> kTransient = {"NoDiskConflict", "NoVolumeZoneConflict", "MaxVolumeCount",
                                          "NodeUnderMemoryPressure", "NodeUnderDiskPressure"};
// A reason from this set is turned into an error for the caller instead of a placement.
const std::set<std::string> kNotExpected = {"MatchInterPodAffinity", "CheckServiceAffinity"};

Error Errorf(std::string text) { return Error(base::Status(base::Code::kUnknown, std::move(text))); }

}  // namespace

std::pair<Placement, Error> DaemonSetsController::NodeShouldRunDaemonPod(const v1::Node& node,
                                                                         const extensions::DaemonSet& ds) {
  v1::Pod pod;
  pod.ObjectMeta = ds.Spec.Template.ObjectMeta;
  // The template's namespace is replaced by the daemon set's before IsCriticalPod runs, because
  // that check reads the namespace.
  pod.ObjectMeta.Namespace = ds.ObjectMeta.Namespace;
  pod.Spec = ds.Spec.Template.Spec;
  const std::string& node_name = node.ObjectMeta.Name;
  pod.Spec.NodeName = node_name;
  bool critical = IsCriticalPod(pod);
  // The simulated pod's NodeName was just overwritten with this node, so the pin has to be read
  // from the template. A template pinned to node "a" gives an empty placement on node "b", without
  // an error.
  if (!ds.Spec.Template.Spec.NodeName.empty() && ds.Spec.Template.Spec.NodeName != node_name) return {{}, {}};

  Placement p{true, true, true};
  // Only placeable is cleared, so a non-critical pod already running on a full node is kept. A
  // critical pod ignores the condition.
  if (!critical) {
    for (const auto& c : node.Status.Conditions) {
      if (c.Type == "OutOfDisk" && c.Status == "True") p.placeable = false;
    }
  }
  // CreatePodTemplate adds these same tolerations to its templates. They must be in place before
  // Predicates runs, or the simulated pod would fail on taints that a real one tolerates.
  for (const auto& t : util::DaemonTolerations()) api::helper::AddOrUpdateTolerationInPod(&pod, t);

  auto [all, err] = inf_.pod_lister.List(machinery::labels::Selector::Everything());
  if (err) return {{}, err};
  std::vector<PodRef> others;
  for (const auto& o : all) {
    if (o->Spec.NodeName != node_name) continue;
    // Finished pods stay listed but no longer use the node's resources or ports, so they must not
    // count against the simulated pod.
    if (o->Status.Phase == "Succeeded" || o->Status.Phase == "Failed") continue;
    // The daemon set's own pods never stand in the simulated pod's way.
    const auto* ref = GetControllerOf(o->ObjectMeta);
    if (ref && ref->UID == ds.ObjectMeta.UID) continue;
    others.push_back(o);
  }
  sched::schedulercache::NodeInfo info(others);
  (void)info.SetNode(std::make_shared<const v1::Node>(node));
  auto fit = Predicates(pod, info);
  if (!fit.error.ok()) {
    base::LogWarning("DaemonSet Predicates failed on node {} for ds '{}/{}' due to unexpected error: {}", node_name,
                     ds.ObjectMeta.Namespace, ds.ObjectMeta.Name, fit.error.message());
    return {{}, Error(fit.error)};
  }
  auto ds_obj = AsObject(ds);
  auto event = [&](const std::string& text) {
    recorder_->Event(ds_obj, "Warning", "FailedPlacement", fmt::format("failed to place pod on {}: {}",
                                                                       base::strings::Quote(node_name), text));
  };
  // A shortage is held back until all reasons are seen. With a shortage followed by
  // NodeUnderDiskPressure, only the disk pressure event is sent. If several resources are short,
  // the last one in the list is the one reported.
  std::shared_ptr<const predicates::InsufficientResourceError> shortage;
  for (const auto& r : fit.reasons) {
    const std::string reason = r->GetReason();
    UNICORV_V(4)("DaemonSet Predicates failed on node {} for ds '{}/{}' for reason: {}", node_name,
                 ds.ObjectMeta.Namespace, ds.ObjectMeta.Name, reason);
    if (auto s = std::dynamic_pointer_cast<const predicates::InsufficientResourceError>(r)) {
      shortage = s;
      continue;
    }
    if (!std::dynamic_pointer_cast<const predicates::PredicateFailureError>(r)) continue;
    if (kOperatorChoice.count(reason)) return {{}, {}};
    if (reason == predicates::ReasonPodToleratesNodeTaints->GetReason()) {
      // The failed check does not say which taint effect was to blame, so the taints are checked
      // again for NoExecute alone.
      auto no_execute = predicates::PodToleratesNodeNoExecuteTaints(pod, nullptr, &info);
      if (!no_execute.error.ok()) return {{}, Error(no_execute.error)};
      // An untolerated NoExecute taint: not even a running pod may stay.
      if (!no_execute.fit) return {{}, {}};
      // Only NoSchedule taints in the way: a running pod may stay.
      p.wanted = false;
      // keepable is left true here, which is what separates this case from the empty placement
      // returned above.
      p.placeable = false;
    } else if (kTransient.count(reason)) {
      p.placeable = false;
      event(reason);
    } else if (kNotExpected.count(reason)) {
      base::LogWarning("unexpected predicate failure reason: {}", reason);
      return {{}, Errorf("unexpected reason: DaemonSet Predicates should not return reason " + reason)};
    } else {
      UNICORV_V(4)("unknown predicate failure reason: {}", reason);
      // The loop goes on after this, so later reasons can still send events, return an error or
      // end the check. No branch sets a field back to true.
      p = {};
      event(reason);
    }
  }
  // A shortage only keeps a new pod off, and is told only when nothing else did.
  if (p.placeable && shortage) {
    event(shortage->Error());
    p.placeable = false;
  }
  return {p, {}};
}

}  // namespace unicorv::pkg::controller::daemon
