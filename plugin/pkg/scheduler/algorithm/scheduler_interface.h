// The scheduling algorithm and outside extenders, as the scheduling loop and
// the generic scheduler see them.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "plugin/pkg/scheduler/algorithm/listers.h"
#include "plugin/pkg/scheduler/algorithm/types.h"

namespace unicorv::plugin::pkg::scheduler::algorithm {

class ScheduleAlgorithm {
 public:
  virtual ~ScheduleAlgorithm() = default;
  // The chosen node's name.
  virtual base::Result<std::string> Schedule(const PodRef& pod, const NodeLister& nodes) = 0;
  virtual std::map<std::string, FitPredicate> Predicates() const = 0;
  virtual std::vector<PriorityConfig> Prioritizers() const = 0;
};

// What an extender's filter leaves.
struct ExtenderFilterResult {
  std::vector<NodeRef> nodes;
  FailedNodesMap failed;
};

// Its scores and the weight they carry.
struct ExtenderPrioritizeResult {
  HostPriorityList priorities;
  int64_t weight = 0;
};

class SchedulerExtender {
 public:
  virtual ~SchedulerExtender() = default;
  virtual base::Result<ExtenderFilterResult> Filter(const v1::Pod& pod, const std::vector<NodeRef>& nodes,
                                                    const NodeInfoMap& node_name_to_info) = 0;
  virtual base::Result<ExtenderPrioritizeResult> Prioritize(const v1::Pod& pod, const std::vector<NodeRef>& nodes) = 0;
  virtual base::Status Bind(const v1::Binding& binding) = 0;
  // Whether this extender binds pods itself.
  virtual bool IsBinder() const = 0;
};

}  // namespace unicorv::plugin::pkg::scheduler::algorithm
