/*
 * Provides predicates that judge a node by its taints, pressure conditions and labels, and one
 * that keeps the pods of a service on nodes with equal label values. The first group works from
 * the pod, its metadata and the node's cached state. Service affinity also needs the pod and
 * service lists: its precompute step can store them in the metadata, and the check reads them
 * there or fetches them itself when they are absent.
 */
#include "plugin/pkg/scheduler/algorithm/predicates/node_conditions.h"

#include <algorithm>

#include "base/log.h"
#include "pkg/api/helper/helpers.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::predicates {

namespace api = ::unicorv::pkg::api;

namespace {

// Without node info there are no taints to hold against the pod, so it fits. Taints that could not
// be read give an error instead of a verdict. Taints the filter rejects are not held against the
// pod.
FitResult TolerationCheck(const v1::Pod& pod, const NodeInfo* node_info, const api::helper::TaintFilter& filter) {
  if (!node_info) return FitResult::Fits();
  if (!node_info->TaintsErr().ok()) return FitResult::Error(node_info->TaintsErr());
  if (api::helper::TolerationsTolerateTaintsWithFilter(pod.Spec.Tolerations, node_info->Taints(), filter)) {
    return FitResult::Fits();
  }
  return FitResult::Fails(ReasonPodToleratesNodeTaints);
}

}  // namespace

FitResult PodToleratesNodeTaints(const v1::Pod& pod, const Metadata*, const NodeInfo* node_info) {
  return TolerationCheck(pod, node_info, [](const v1::Taint& t) {
    // A taint with another effect, such as PreferNoSchedule, does not refuse the pod here.
    return t.Effect == api::kTaintEffectNoSchedule || t.Effect == api::kTaintEffectNoExecute;
  });
}

FitResult PodToleratesNodeNoExecuteTaints(const v1::Pod& pod, const Metadata*, const NodeInfo* node_info) {
  return TolerationCheck(pod, node_info, [](const v1::Taint& t) { return t.Effect == api::kTaintEffectNoExecute; });
}

FitResult CheckNodeMemoryPressurePredicate(const v1::Pod& pod, const Metadata* meta, const NodeInfo* node_info) {
  const auto* m = AsPredicateMetadata(meta);
  const bool best_effort = m ? m->podBestEffort : IsPodBestEffort(pod);
  // Only best-effort pods are refused; for others the condition is not even read. The class comes
  // from the metadata when present, which saves working it out per node.
  if (!best_effort || !node_info) return FitResult::Fits();
  if (node_info->MemoryPressureCondition() == api::kConditionTrue) {
    return FitResult::Fails(ReasonNodeUnderMemoryPressure);
  }
  return FitResult::Fits();
}

FitResult CheckNodeDiskPressurePredicate(const v1::Pod&, const Metadata*, const NodeInfo* node_info) {
  if (node_info && node_info->DiskPressureCondition() == api::kConditionTrue) {
    return FitResult::Fails(ReasonNodeUnderDiskPressure);
  }
  return FitResult::Fits();
}

FitPredicate NewNodeLabelPredicate(std::vector<std::string> labels, bool presence) {
  return [labels = std::move(labels), presence](const v1::Pod&, const Metadata*, const NodeInfo* info) -> FitResult {
    if (!info || !info->Node()) return FitResult::Error(NodeNotFoundError());
    const auto& node_labels = info->Node()->ObjectMeta.Labels;
    for (const auto& key : labels) {
      // Values play no part. For key "zone", presence true refuses a node without the label and
      // presence false refuses a node that has it; one offending key is enough.
      if (node_labels.contains(key) != presence) return FitResult::Fails(ReasonCheckNodeLabelPresence);
    }
    return FitResult::Fits();
  };
}

LabelSet FindLabelsInSet(const std::vector<std::string>& keys, const LabelSet& set) {
  LabelSet out;
  for (const auto& k : keys) {
    if (auto it = set.find(k); it != set.end()) out[k] = it->second;
  }
  return out;
}

void AddUnsetLabelsToMap(LabelSet* m, const std::vector<std::string>& keys, const LabelSet& set) {
  for (const auto& k : keys) {
    // A key already in m wins, so a value from the pod's own node selector is not overwritten by
    // the first pod's node.
    if (m->contains(k)) continue;
    if (auto it = set.find(k); it != set.end()) (*m)[k] = it->second;
  }
}

std::vector<PodRef> FilterPodsByNamespace(const std::vector<PodRef>& pods, const std::string& ns) {
  std::vector<PodRef> out;
  for (const auto& p : pods) {
    if (p->ObjectMeta.Namespace == ns) out.push_back(p);
  }
  return out;
}

machinery::labels::Selector CreateSelectorFromLabels(const LabelSet& labels) {
  if (labels.empty()) return machinery::labels::Selector::Everything();
  return machinery::labels::SelectorFromValidatedSet(labels);
}

namespace {

class ServiceAffinity {
 public:
  ServiceAffinity(std::shared_ptr<const PodLister> pods, std::shared_ptr<const ServiceLister> services,
                  std::shared_ptr<const NodeLookup> nodes, std::vector<std::string> labels)
      : pods_(std::move(pods)), services_(std::move(services)), nodes_(std::move(nodes)), labels_(std::move(labels)) {}

  void Precompute(PredicateMetadata* meta) const {
    if (!meta->pod) {
      base::LogError("Cannot precompute service affinity, a pod is required to calculate service affinity.");
      return;
    }
    Fill(*meta->pod, meta);
  }

  // A failed list is logged and treated as empty, and both fields are always set, so Check takes
  // the result as precomputed and does not ask the listers again for each node.
  void Fill(const v1::Pod& pod, PredicateMetadata* meta) const {
    auto services = services_->GetPodServices(pod);
    meta->serviceAffinityMatchingPodServices = services.ok() ? *services : std::vector<ServiceRef>{};
    auto pods = pods_->List(CreateSelectorFromLabels(pod.ObjectMeta.Labels));
    if (!services.ok() || !pods.ok()) {
      base::LogError("Some Error were found while precomputing svc affinity: \nservices:{} , \npods:{}",
                     services.status().message(), pods.status().message());
    }
    meta->serviceAffinityMatchingPodList =
        FilterPodsByNamespace(pods.ok() ? *pods : std::vector<PodRef>{}, pod.ObjectMeta.Namespace);
  }

  FitResult Check(const v1::Pod& pod, const Metadata* meta, const NodeInfo* info) const {
    std::vector<ServiceRef> services;
    std::vector<PodRef> pods;
    const auto* m = AsPredicateMetadata(meta);
    if (m && (m->serviceAffinityMatchingPodList || m->serviceAffinityMatchingPodServices)) {
      services = m->serviceAffinityMatchingPodServices.value_or(std::vector<ServiceRef>{});
      pods = m->serviceAffinityMatchingPodList.value_or(std::vector<PodRef>{});
    } else {
      // A local record, since the shared metadata is const and read by many workers.
      PredicateMetadata own;
      Fill(pod, &own);
      services = own.serviceAffinityMatchingPodServices.value_or(std::vector<ServiceRef>{});
      pods = own.serviceAffinityMatchingPodList.value_or(std::vector<PodRef>{});
    }
    if (!info || !info->Node()) return FitResult::Error(NodeNotFoundError());
    LabelSet affinity = FindLabelsInSet(labels_, pod.Spec.NodeSelector);
    // Some configured key still missing (counted by key: a policy may list
    // one twice).
    const bool missing = std::any_of(labels_.begin(), labels_.end(), [&](const std::string& k) {
      return !affinity.contains(k);
    });
    // With labels {"region"} and no node selector, a first matching pod on a node with region=r1
    // adds region=r1, so only nodes with r1 fit. Without services or matching pods nothing is
    // added, and an empty affinity selects every node.
    if (missing && !services.empty() && !pods.empty()) {
      auto first = nodes_->GetNodeInfo(pods[0]->Spec.NodeName);
      // If that pod's node cannot be found, the check ends in an error rather than a refusal.
      if (!first.ok()) return FitResult::Error(first.status());
      AddUnsetLabelsToMap(&affinity, labels_, (*first)->ObjectMeta.Labels);
    }
    if (CreateSelectorFromLabels(affinity).Matches(info->Node()->ObjectMeta.Labels)) return FitResult::Fits();
    return FitResult::Fails(ReasonCheckServiceAffinity);
  }

 private:
  std::shared_ptr<const PodLister> pods_;
  std::shared_ptr<const ServiceLister> services_;
  std::shared_ptr<const NodeLookup> nodes_;
  std::vector<std::string> labels_;
};

}  // namespace

std::pair<FitPredicate, PredicateMetadataModifier> NewServiceAffinityPredicate(
    std::shared_ptr<const PodLister> pod_lister, std::shared_ptr<const ServiceLister> service_lister,
    std::shared_ptr<const NodeLookup> node_info, std::vector<std::string> labels) {
  // Both functions share one object through s. The second takes effect only when run on the
  // metadata as a precomputation; without it the first still works but queries the listers on each
  // call.
  auto s = std::make_shared<ServiceAffinity>(std::move(pod_lister), std::move(service_lister), std::move(node_info),
                                             std::move(labels));
  return {[s](const v1::Pod& pod, const Metadata* meta, const NodeInfo* info) { return s->Check(pod, meta, info); },
          [s](PredicateMetadata* meta) { s->Precompute(meta); }};
}

}  // namespace unicorv::plugin::pkg::scheduler::algorithm::predicates
