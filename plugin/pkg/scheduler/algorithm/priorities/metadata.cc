/*
 * Derives from a pod the values that scoring needs again for each node, and bundles them in one
 * metadata object; the helpers that do so also serve callers that have no metadata.
 */
#include "plugin/pkg/scheduler/algorithm/priorities/metadata.h"

#include "pkg/api/types.h"
#include "plugin/pkg/scheduler/algorithm/priorities/util/util.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::priorities {

// Yields null for a null pointer as well as for another kind of Metadata; callers take null as the
// sign to compute from the pod.
const PriorityMetadata* AsPriorityMetadata(const Metadata* meta) { return dynamic_cast<const PriorityMetadata*>(meta); }

schedulercache::Resource GetNonZeroRequests(const v1::Pod& pod) {
  schedulercache::Resource r;
  for (const auto& c : pod.Spec.Containers) {
    auto [cpu, mem] = util::GetNonzeroRequests(c.Resources.Requests);
    r.MilliCPU = schedulercache::AddAmounts(r.MilliCPU, cpu);
    r.Memory = schedulercache::AddAmounts(r.Memory, mem);
  }
  return r;
}

std::vector<v1::Toleration> GetAllTolerationPreferNoSchedule(const std::vector<v1::Toleration>& tolerations) {
  std::vector<v1::Toleration> out;
  for (const auto& t : tolerations) {
    // A toleration without an effect applies to all effects, so it covers soft taints too.
    if (t.Effect.empty() || t.Effect == ::unicorv::pkg::api::kTaintEffectPreferNoSchedule) out.push_back(t);
  }
  return out;
}

MetadataRef GetPriorityMetadata(const PodRef& pod, const NodeInfoMap&) {
  if (!pod) return nullptr;
  auto meta = std::make_shared<PriorityMetadata>();
  meta->podTolerations = GetAllTolerationPreferNoSchedule(pod->Spec.Tolerations);
  meta->nonZeroRequest = GetNonZeroRequests(*pod);
  meta->affinity = schedulercache::ReconcileAffinity(*pod);
  return meta;
}

}  // namespace unicorv::plugin::pkg::scheduler::algorithm::priorities
