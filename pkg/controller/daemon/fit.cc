/*
 * Judges one pod against one node by running the scheduler's taint check, then its essential or
 * general checks depending on whether the pod is critical, and merging the failure reasons into a
 * single result.
 */
#include "pkg/controller/daemon/fit.h"

#include "pkg/features/features.h"
#include "plugin/pkg/scheduler/algorithm/predicates/node_conditions.h"
#include "plugin/pkg/scheduler/algorithm/predicates/predicates.h"

namespace unicorv::pkg::controller::daemon {

namespace predicates = sched::algorithm::predicates;

namespace {
constexpr char kCriticalPodAnnotation[] = "scheduler.alpha.corvane.internal/critical-pod";
}  // namespace

bool IsCriticalPod(const api::v1::Pod& pod) {
  if (!features::ProcessFeatureGate().Enabled(features::kExperimentalCriticalPodAnnotation)) return false;
  if (pod.ObjectMeta.Namespace != "corv-system") return false;
  auto it = pod.ObjectMeta.Annotations.find(kCriticalPodAnnotation);
  // The annotation counts only when present with an empty value; a value such as "true" leaves the
  // pod non-critical.
  return it != pod.ObjectMeta.Annotations.end() && it->second.empty();
}

sched::algorithm::FitResult Predicates(const api::v1::Pod& pod, const sched::schedulercache::NodeInfo& node_info) {
  const bool critical = IsCriticalPod(pod);
  sched::algorithm::FitResult out;
  auto taints = predicates::PodToleratesNodeTaints(pod, nullptr, &node_info);
  if (!taints.error.ok()) return sched::algorithm::FitResult::Error(taints.error);
  // A taint failure does not end the check, so the caller sees the remaining reasons as well.
  if (!taints.fit) out.reasons = taints.reasons;
  auto rest = critical ? predicates::EssentialPredicates(pod, nullptr, &node_info)
                       : predicates::GeneralPredicates(pod, nullptr, &node_info);
  if (!rest.error.ok()) {
    // Taint reasons already gathered travel back with the error, so callers must test error before
    // reading reasons.
    out.error = rest.error;
    return out;
  }
  if (!rest.fit) out.reasons.insert(out.reasons.end(), rest.reasons.begin(), rest.reasons.end());
  out.fit = out.reasons.empty();
  return out;
}

}  // namespace unicorv::pkg::controller::daemon
