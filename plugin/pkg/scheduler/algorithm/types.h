// The vocabulary of the scheduling algorithm: fit predicates, priority
// functions (per node with an optional whole-list reduce, or whole-list),
// the record that weighs a priority, and per-attempt metadata producers.
//
// Every function here may be called for many nodes at once; the pod, the
// metadata and the aggregates they receive are shared and only read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "machinery/reflect/type.h"
#include "pkg/api/v1/types.h"
#include "plugin/pkg/scheduler/schedulercache/node_info.h"

namespace unicorv::plugin::pkg::scheduler::algorithm {

namespace v1 = ::unicorv::pkg::api::v1;

using PodRef = schedulercache::PodRef;
using NodeRef = schedulercache::NodeRef;
using NodeInfoRef = std::shared_ptr<schedulercache::NodeInfo>;
// Node name -> aggregate, for one scheduling pass.
using NodeInfoMap = std::map<std::string, NodeInfoRef>;

// Why a pod does not fit a node. Predefined reasons are shared values,
// recognised by identity (compare the pointers).
class PredicateFailureReason {
 public:
  virtual ~PredicateFailureReason() = default;
  virtual std::string GetReason() const = 0;
};
using PredicateFailureReasonRef = std::shared_ptr<const PredicateFailureReason>;

// What a predicate answers. Fit comes with no reasons and no error; not fit
// with reasons (the pod does not fit) or an error (the check could not be
// made).
struct FitResult {
  bool fit = false;
  std::vector<PredicateFailureReasonRef> reasons;
  base::Status error;

  static FitResult Fits() { return {true, {}, {}}; }
  static FitResult Fails(PredicateFailureReasonRef reason) { return {false, {std::move(reason)}, {}}; }
  static FitResult Error(base::Status error) { return {false, {}, std::move(error)}; }
};

// Opaque per-attempt data computed once for a pod; each producer derives
// its own record from this and its users downcast. Absent (null) is always
// allowed: users then compute the same data themselves.
class Metadata {
 public:
  virtual ~Metadata() = default;
};
using MetadataRef = std::shared_ptr<const Metadata>;

// `node_info` may be null (no aggregate).
using FitPredicate =
    std::function<FitResult(const v1::Pod& pod, const Metadata* meta, const schedulercache::NodeInfo* node_info)>;

using MetadataProducer = std::function<MetadataRef(const PodRef& pod, const NodeInfoMap& node_name_to_info)>;

// Returns no metadata.
MetadataRef EmptyMetadataProducer(const PodRef& pod, const NodeInfoMap& node_name_to_info);

// One node's score (0 to 10 per priority before weighting).
struct HostPriority {
  std::string Host;
  int64_t Score = 0;
  bool operator==(const HostPriority&) const = default;
};
UNICORV_DECLARE_RECORD(HostPriority);

using HostPriorityList = std::vector<HostPriority>;

// The list's order: by score, ties by host name in byte order.
inline bool HostPriorityLess(const HostPriority& a, const HostPriority& b) {
  if (a.Score == b.Score) return a.Host < b.Host;
  return a.Score < b.Score;
}

// Node name -> why an extender refused it.
using FailedNodesMap = std::map<std::string, std::string>;

using PriorityMapFunction = std::function<base::Result<HostPriority>(
    const v1::Pod& pod, const Metadata* meta, const schedulercache::NodeInfo* node_info)>;
// Rewrites the scores of `result` in place.
using PriorityReduceFunction = std::function<base::Status(const v1::Pod& pod, const Metadata* meta,
                                                          const NodeInfoMap& node_name_to_info,
                                                          HostPriorityList* result)>;
// The whole-list form: one entry per node, in the order of `nodes`.
using PriorityFunction = std::function<base::Result<HostPriorityList>(
    const v1::Pod& pod, const NodeInfoMap& node_name_to_info, const std::vector<NodeRef>& nodes)>;

// One priority in an algorithm: either Function, or Map with an optional
// Reduce.
struct PriorityConfig {
  PriorityMapFunction Map;
  PriorityReduceFunction Reduce;
  PriorityFunction Function;
  int64_t Weight = 0;
};

}  // namespace unicorv::plugin::pkg::scheduler::algorithm
