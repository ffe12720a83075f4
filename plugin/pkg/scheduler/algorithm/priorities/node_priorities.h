// Priorities that score one node from its own aggregate: free or used cpu
// and memory, their balance, the pod's images already on the node, preferred
// node affinity, a node label, the node's avoid list, and soft taints.
// Scores end in 0..10; node affinity and soft taints yield raw sums that
// their reduce step rescales.
#pragma once

#include <string>
#include <utility>

#include "plugin/pkg/scheduler/algorithm/priorities/metadata.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::priorities {

base::Result<HostPriority> LeastRequestedPriorityMap(const v1::Pod& pod, const Metadata* meta, const NodeInfo* info);
base::Result<HostPriority> MostRequestedPriorityMap(const v1::Pod& pod, const Metadata* meta, const NodeInfo* info);
base::Result<HostPriority> BalancedResourceAllocationMap(const v1::Pod& pod, const Metadata* meta,
                                                         const NodeInfo* info);
base::Result<HostPriority> ImageLocalityPriorityMap(const v1::Pod& pod, const Metadata* meta, const NodeInfo* info);

base::Result<HostPriority> CalculateNodeAffinityPriorityMap(const v1::Pod& pod, const Metadata* meta,
                                                            const NodeInfo* info);
base::Status CalculateNodeAffinityPriorityReduce(const v1::Pod& pod, const Metadata* meta,
                                                 const NodeInfoMap& node_name_to_info, HostPriorityList* result);

// Prefers nodes that carry (presence) or lack the label key.
std::pair<PriorityMapFunction, PriorityReduceFunction> NewNodeLabelPriority(std::string label, bool presence);

base::Result<HostPriority> CalculateNodePreferAvoidPodsPriorityMap(const v1::Pod& pod, const Metadata* meta,
                                                                   const NodeInfo* info);

base::Result<HostPriority> ComputeTaintTolerationPriorityMap(const v1::Pod& pod, const Metadata* meta,
                                                             const NodeInfo* info);
base::Status ComputeTaintTolerationPriorityReduce(const v1::Pod& pod, const Metadata* meta,
                                                  const NodeInfoMap& node_name_to_info, HostPriorityList* result);

}  // namespace unicorv::plugin::pkg::scheduler::algorithm::priorities
