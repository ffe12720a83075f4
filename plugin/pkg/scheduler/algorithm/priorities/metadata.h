// Per-pod priority metadata: the pod-side work of the per-node priorities
// (summed non-zero requests, soft tolerations, effective affinity), done once
// per scheduling attempt. Every priority also works without it.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "plugin/pkg/scheduler/algorithm/types.h"
#include "plugin/pkg/scheduler/schedulercache/node_info.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::priorities {

using schedulercache::NodeInfo;

struct PriorityMetadata : Metadata {
  // Only MilliCPU and Memory are set.
  schedulercache::Resource nonZeroRequest;
  // The tolerations whose effect is empty or PreferNoSchedule.
  std::vector<v1::Toleration> podTolerations;
  std::optional<v1::Affinity> affinity;
};

const PriorityMetadata* AsPriorityMetadata(const Metadata* meta);

// A MetadataProducer; null without pod. The node map is not read.
MetadataRef GetPriorityMetadata(const PodRef& pod, const NodeInfoMap& node_name_to_info);

// The pod's non-zero cpu and memory over its regular containers.
schedulercache::Resource GetNonZeroRequests(const v1::Pod& pod);
std::vector<v1::Toleration> GetAllTolerationPreferNoSchedule(const std::vector<v1::Toleration>& tolerations);

// The highest score of a priority.
inline constexpr int64_t kMaxPriority = 10;

}  // namespace unicorv::plugin::pkg::scheduler::algorithm::priorities
