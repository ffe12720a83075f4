#include "pkg/controller/daemon/fit.h"

#include <fmt/format.h>

#include <set>

#include "machinery/labels/labels.h"
#include "pkg/api/helper/helpers.h"

namespace unicorv::pkg::controller::daemon {

namespace {

bool ToleratesTaints(const v1::Pod& pod, const v1::Node& node, const std::set<std::string>& effects) {
  return api::helper::TolerationsTolerateTaintsWithFilter(
      pod.Spec.Tolerations, node.Spec.Taints, [&](const v1::Taint& t) { return effects.count(t.Effect) > 0; });
}

base::Result<bool> MatchesNodeSelector(const v1::Pod& pod, const v1::Node& node) {
  const auto& labels = node.ObjectMeta.Labels;
  if (!pod.Spec.NodeSelector.empty() &&
      !machinery::labels::SelectorFromValidatedSet(pod.Spec.NodeSelector).Matches(labels)) {
    return false;
  }
  if (!pod.Spec.Affinity || !pod.Spec.Affinity->NodeAffinity ||
      !pod.Spec.Affinity->NodeAffinity->RequiredDuringSchedulingIgnoredDuringExecution) {
    return true;
  }
  // Terms are ORed; an empty term list matches nothing.
  for (const auto& term : pod.Spec.Affinity->NodeAffinity->RequiredDuringSchedulingIgnoredDuringExecution->NodeSelectorTerms) {
    auto sel = api::helper::NodeSelectorRequirementsAsSelector(term.MatchExpressions);
    if (!sel.ok()) continue;  // an unreadable term matches no node
    if (sel->Matches(labels)) return true;
  }
  return false;
}

// "protocol/ip/port" triples; an empty address or 0.0.0.0 collides with any.
struct HostPort {
  std::string protocol, ip;
  int32_t port;
};
std::vector<HostPort> HostPortsOf(const v1::Pod& pod) {
  std::vector<HostPort> out;
  for (const auto& c : pod.Spec.Containers) {
    for (const auto& p : c.Ports) {
      if (p.HostPort <= 0) continue;
      out.push_back({p.Protocol.empty() ? "TCP" : p.Protocol, p.HostIP.empty() ? "0.0.0.0" : p.HostIP, p.HostPort});
    }
  }
  return out;
}
bool Collide(const HostPort& a, const HostPort& b) {
  if (a.port != b.port || a.protocol != b.protocol) return false;
  return a.ip == b.ip || a.ip == "0.0.0.0" || b.ip == "0.0.0.0";
}

std::optional<int64_t> Allocatable(const v1::Node& node, const std::string& name) {
  auto it = node.Status.Allocatable.find(name);
  if (it == node.Status.Allocatable.end()) return std::nullopt;
  return name == api::kResourceCPU ? it->second.MilliValue() : it->second.Value();
}

}  // namespace

std::string InsufficientResource::Error() const {
  return fmt::format("Node didn't have enough resource: {}, requested: {}, used: {}, capacity: {}", name, requested,
                     used, capacity);
}

bool ToleratesNoExecuteTaints(const v1::Pod& pod, const v1::Node& node) {
  return ToleratesTaints(pod, node, {api::kTaintEffectNoExecute});
}

base::Result<FitResult> DaemonPodFits(const v1::Pod& pod, const v1::Node& node,
                                      const std::vector<std::shared_ptr<const v1::Pod>>& others, bool critical) {
  FitResult r;
  if (!ToleratesTaints(pod, node, {api::kTaintEffectNoSchedule, api::kTaintEffectNoExecute})) {
    r.reasons.push_back(kReasonTaints);
  }
  if (!critical) {
    // Pods first: a node takes no more than its allocatable pod count.
    for (const char* name : {api::kResourcePods, api::kResourceCPU, api::kResourceMemory}) {
      int64_t want = api::helper::GetResourceRequest(pod, name);
      if (want == 0) continue;
      int64_t used = 0;
      for (const auto& o : others) used += api::helper::GetResourceRequest(*o, name);
      int64_t cap = Allocatable(node, name).value_or(0);
      if (used + want > cap) r.insufficient.push_back({name, want, used, cap});
    }
  }
  if (!pod.Spec.NodeName.empty() && pod.Spec.NodeName != node.ObjectMeta.Name) r.reasons.push_back(kReasonHostName);
  auto wanted = HostPortsOf(pod);
  bool clash = false;
  for (const auto& o : others) {
    for (const auto& have : HostPortsOf(*o)) {
      for (const auto& w : wanted) clash = clash || Collide(have, w);
    }
  }
  if (clash) r.reasons.push_back(kReasonHostPorts);
  auto match = MatchesNodeSelector(pod, node);
  if (!match.ok()) return match.status();
  if (!*match) r.reasons.push_back(kReasonNodeSelector);
  return r;
}

}  // namespace unicorv::pkg::controller::daemon
