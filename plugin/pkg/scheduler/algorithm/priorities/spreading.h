// Whole-list priorities that score a node by what other pods do: spreading
// the pods of one service or controller over nodes and zones, spreading a
// service's pods over the values of a node label, and inter-pod affinity.
// Each returns one entry per candidate node, in the order of `nodes`.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/pkg/scheduler/algorithm/listers.h"
#include "plugin/pkg/scheduler/algorithm/predicates/predicates.h"
#include "plugin/pkg/scheduler/algorithm/priorities/metadata.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::priorities {

PriorityFunction NewSelectorSpreadPriority(std::shared_ptr<const ServiceLister> services,
                                           std::shared_ptr<const ControllerLister> controllers,
                                           std::shared_ptr<const ReplicaSetLister> replica_sets,
                                           std::shared_ptr<const StatefulSetLister> stateful_sets);

PriorityFunction NewServiceAntiAffinityPriority(std::shared_ptr<const PodLister> pods,
                                                std::shared_ptr<const ServiceLister> services, std::string label);

// The candidate nodes by a node label: the value of each node that carries
// it, and the names of those that do not, in node order.
struct NodeClassification {
  std::map<std::string, std::string> labelled;
  std::vector<std::string> unlabelled;
};
NodeClassification GetNodeClassificationByLabels(const std::vector<NodeRef>& nodes, const std::string& label);

// `node_lister` and `pod_lister` are kept for the caller, not read.
PriorityFunction NewInterPodAffinityPriority(std::shared_ptr<const predicates::NodeLookup> info,
                                             std::shared_ptr<const NodeLister> node_lister,
                                             std::shared_ptr<const PodLister> pod_lister,
                                             int hard_pod_affinity_weight);

// region ":\0:" zone, or empty when the node has neither label.
std::string GetZoneKey(const v1::Node& node);

}  // namespace unicorv::plugin::pkg::scheduler::algorithm::priorities
