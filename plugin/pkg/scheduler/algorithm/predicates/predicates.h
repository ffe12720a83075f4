// The node fit predicates. Each has the FitPredicate form: the pod, optional
// metadata (GetMetadata's record; without it a predicate computes the same
// data itself) and the candidate node's aggregate (may be null).
//
// GeneralPredicates and EssentialPredicates are also what the node agent's
// admission and the daemon-set controller run, with no metadata.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/listers/core/v1/listers.h"
#include "plugin/pkg/scheduler/algorithm/listers.h"
#include "plugin/pkg/scheduler/algorithm/predicates/error.h"
#include "plugin/pkg/scheduler/algorithm/predicates/metadata.h"
#include "plugin/pkg/scheduler/algorithm/types.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::predicates {

using schedulercache::NodeInfo;

// Node lookup by name (a node object, not the aggregate).
class NodeLookup {
 public:
  virtual ~NodeLookup() = default;
  virtual base::Result<NodeRef> GetNodeInfo(const std::string& name) const = 0;
};

// Over the node informer's lister: "node '<name>' not found", or "error
// retrieving node '<name>' from cache: <err>".
class CachedNodeInfo : public NodeLookup {
 public:
  explicit CachedNodeInfo(client::listers::core::v1::NodeLister lister) : lister_(std::move(lister)) {}
  base::Result<NodeRef> GetNodeInfo(const std::string& name) const override;

 private:
  client::listers::core::v1::NodeLister lister_;
};

FitResult PodFitsResources(const v1::Pod& pod, const Metadata* meta, const NodeInfo* node_info);
FitResult PodFitsHost(const v1::Pod& pod, const Metadata* meta, const NodeInfo* node_info);
FitResult PodFitsHostPorts(const v1::Pod& pod, const Metadata* meta, const NodeInfo* node_info);
FitResult PodMatchNodeSelector(const v1::Pod& pod, const Metadata* meta, const NodeInfo* node_info);

// Host, host ports and node selector; every check runs, reasons in order.
FitResult EssentialPredicates(const v1::Pod& pod, const Metadata* meta, const NodeInfo* node_info);
// Resources, then the essential predicates.
FitResult GeneralPredicates(const v1::Pod& pod, const Metadata* meta, const NodeInfo* node_info);

// The pod's node selector and required node affinity against the node.
bool PodMatchesNodeLabels(const v1::Pod& pod, const v1::Node& node);
// ORed terms; a term that cannot be turned into a selector ends the search
// with no match.
bool NodeMatchesNodeSelectorTerms(const v1::Node& node, const std::vector<v1::NodeSelectorTerm>& terms);

}  // namespace unicorv::plugin::pkg::scheduler::algorithm::predicates
