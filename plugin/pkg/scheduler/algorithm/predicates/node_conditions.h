// Predicates over what the node declares about itself: its labels (presence
// or absence of keys, and service affinity's shared label values), its
// taints, and its memory and disk pressure.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin/pkg/scheduler/algorithm/predicates/predicates.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::predicates {

// NoSchedule and NoExecute taints must be tolerated; PreferNoSchedule ones
// are scored, not filtered.
FitResult PodToleratesNodeTaints(const v1::Pod& pod, const Metadata* meta, const NodeInfo* node_info);
FitResult PodToleratesNodeNoExecuteTaints(const v1::Pod& pod, const Metadata* meta, const NodeInfo* node_info);

// Best-effort pods stay off nodes under memory pressure; every pod off nodes
// under disk pressure.
FitResult CheckNodeMemoryPressurePredicate(const v1::Pod& pod, const Metadata* meta, const NodeInfo* node_info);
FitResult CheckNodeDiskPressurePredicate(const v1::Pod& pod, const Metadata* meta, const NodeInfo* node_info);

// presence true: the node must carry every key; false: none of them.
FitPredicate NewNodeLabelPredicate(std::vector<std::string> labels, bool presence);

// Pods of one service agree on the values of these node labels. The modifier
// fills the metadata's service lists; register it under the predicate's name.
std::pair<FitPredicate, PredicateMetadataModifier> NewServiceAffinityPredicate(
    std::shared_ptr<const PodLister> pod_lister, std::shared_ptr<const ServiceLister> service_lister,
    std::shared_ptr<const NodeLookup> node_info, std::vector<std::string> labels);

using LabelSet = std::map<std::string, std::string>;

// The entries of `set` whose key is listed.
LabelSet FindLabelsInSet(const std::vector<std::string>& keys, const LabelSet& set);
// Copies each listed key that `m` lacks and `set` has.
void AddUnsetLabelsToMap(LabelSet* m, const std::vector<std::string>& keys, const LabelSet& set);
std::vector<PodRef> FilterPodsByNamespace(const std::vector<PodRef>& pods, const std::string& ns);
// The equality selector of the map; everything for an empty map.
machinery::labels::Selector CreateSelectorFromLabels(const LabelSet& labels);

}  // namespace unicorv::plugin::pkg::scheduler::algorithm::predicates
