// The generic scheduler: for one pod, filters the nodes with the fit
// predicates and the extenders, ranks the nodes that fit with the weighted
// priorities plus the extenders' weighted scores, and picks one of the best
// round-robin. A predicate that cannot check one node (an error) rejects
// that node only, with the error as its reason; the pass goes on.
//
//   GenericScheduler g(cache, predicates, pred_meta, priorities, prio_meta, extenders);
//   base::Result<std::string> host = g.Schedule(pod, node_lister);
//
// Thread safety: Schedule is not re-entrant (the snapshot of the node
// aggregates is refreshed and read without a lock); one thread schedules.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "plugin/pkg/scheduler/algorithm/scheduler_interface.h"
#include "plugin/pkg/scheduler/schedulercache/cache.h"

namespace unicorv::plugin::pkg::scheduler::core {

namespace algorithm = ::unicorv::plugin::pkg::scheduler::algorithm;
namespace schedulercache = ::unicorv::plugin::pkg::scheduler::schedulercache;
namespace v1 = ::unicorv::pkg::api::v1;

inline constexpr base::ErrorKind kErrNoNodesAvailable{base::Code::kUnavailable, "no nodes available to schedule pods"};
// No node passed the predicates and extenders; the message counts the reasons.
inline constexpr base::ErrorKind kErrFit{base::Code::kFailedPrecondition, "no fit"};

using FailedPredicateMap = std::map<std::string, std::vector<algorithm::PredicateFailureReasonRef>>;

// "No nodes are available that match all of the following predicates:: " and
// each reason with its count, sorted, joined by ", ", then ".".
std::string FitErrorMessage(const FailedPredicateMap& failed);

struct FitResult {
  std::vector<algorithm::NodeRef> nodes;
  FailedPredicateMap failed;
};

using Extenders = std::vector<std::shared_ptr<algorithm::SchedulerExtender>>;

// The fitting nodes in the order their checks finished (input order without
// predicates), and why the others failed. An extender's filter error fails
// the call; an extender that leaves no node ends the filtering.
base::Result<FitResult> FindNodesThatFit(const algorithm::PodRef& pod, const algorithm::NodeInfoMap& infos,
                                         const std::vector<algorithm::NodeRef>& nodes,
                                         const std::map<std::string, algorithm::FitPredicate>& predicates,
                                         const Extenders& extenders, const algorithm::MetadataProducer& meta_producer);

// Every predicate runs; the reasons of all that fail are collected.
algorithm::FitResult PodFitsOnNode(const v1::Pod& pod, const algorithm::Metadata* meta,
                                   const schedulercache::NodeInfo* info,
                                   const std::map<std::string, algorithm::FitPredicate>& predicates);

// One weighted sum per node, in node order, plus the extenders' weighted
// scores (an extender that fails adds nothing).
base::Result<algorithm::HostPriorityList> PrioritizeNodes(const algorithm::PodRef& pod,
                                                          const algorithm::NodeInfoMap& infos,
                                                          const algorithm::Metadata* meta,
                                                          const std::vector<algorithm::PriorityConfig>& priorities,
                                                          const std::vector<algorithm::NodeRef>& nodes,
                                                          const Extenders& extenders);

// Score 1 for every node; "node not found" without one.
base::Result<algorithm::HostPriority> EqualPriorityMap(const v1::Pod& pod, const algorithm::Metadata* meta,
                                                       const schedulercache::NodeInfo* info);

class GenericScheduler : public algorithm::ScheduleAlgorithm {
 public:
  GenericScheduler(std::shared_ptr<schedulercache::Cache> cache,
                   std::map<std::string, algorithm::FitPredicate> predicates,
                   algorithm::MetadataProducer predicate_meta, std::vector<algorithm::PriorityConfig> prioritizers,
                   algorithm::MetadataProducer priority_meta, Extenders extenders);

  base::Result<std::string> Schedule(const algorithm::PodRef& pod, const algorithm::NodeLister& nodes) override;
  std::map<std::string, algorithm::FitPredicate> Predicates() const override { return predicates_; }
  std::vector<algorithm::PriorityConfig> Prioritizers() const override { return prioritizers_; }

  // The best-scored host; ties rotate with a counter shared by all calls.
  base::Result<std::string> SelectHost(algorithm::HostPriorityList list);

 private:
  std::shared_ptr<schedulercache::Cache> cache_;
  std::map<std::string, algorithm::FitPredicate> predicates_;
  algorithm::MetadataProducer predicate_meta_;
  std::vector<algorithm::PriorityConfig> prioritizers_;
  algorithm::MetadataProducer priority_meta_;
  Extenders extenders_;
  base::Mutex mu_;
  uint64_t last_node_index_ GUARDED_BY(mu_) = 0;
  schedulercache::Snapshot snapshot_;
};

}  // namespace unicorv::plugin::pkg::scheduler::core
