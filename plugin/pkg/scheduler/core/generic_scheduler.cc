/*
 * Runs one scheduling pass for a pod, from the listed nodes to the name of one host. Schedule
 * refreshes the member snapshot of node aggregates, and the later steps look nodes up in it by
 * name. Filtering shrinks the node list, first by predicates run in parallel and then by extenders
 * one after another. Scoring builds a list in the order of the surviving nodes, and selection
 * sorts it and rotates among the ties. Parallel steps write to separate slots without a lock and
 * take a mutex for shared maps and error lists. Their results are read only after Parallelize has
 * returned.
 */
#include "plugin/pkg/scheduler/core/generic_scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "base/log.h"
#include "client/util/workqueue/parallelizer.h"
#include "machinery/util/errors/errors.h"
#include "plugin/pkg/scheduler/algorithm/predicates/error.h"
#include "server/util/trace/trace.h"

namespace unicorv::plugin::pkg::scheduler::core {

namespace errors = machinery::util::errors;
using client::util::workqueue::Parallelize;

namespace {

constexpr int kWorkers = 16;
// Below this many nodes per worker, waking another helper costs more than
// the checks it would take over.
constexpr int kNodesPerWorker = 32;

// Rounds up, then clamps: 0 nodes still give 1 worker, 33 nodes give (33 + 31) / 32 = 2, and
// anything above 480 nodes gets all 16.
int WorkersFor(size_t nodes) {
  return std::clamp(static_cast<int>((nodes + kNodesPerWorker - 1) / kNodesPerWorker), 1, kWorkers);
}

using TextReason = algorithm::predicates::FailureReason;

// An extender's scores come from outside: their weighted sums stop at the
// ends of the range instead of overflowing.
int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  // A product can overflow only when neither factor is zero, so comparing the signs is enough to
  // pick the end: INT64_MIN times 3 becomes INT64_MIN.
  return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // A sum overflows only when both operands have the same sign, so the sign of b alone tells which
  // end was passed.
  return b < 0 ? INT64_MIN : INT64_MAX;
}

// The pointer is borrowed from the map and lives no longer than its entry. A node that is listed
// but absent from the map yields null, which predicates and Map functions must be ready to
// receive.
const schedulercache::NodeInfo* InfoOf(const algorithm::NodeInfoMap& infos, const std::string& name) {
  auto it = infos.find(name);
  return it == infos.end() ? nullptr : it->second.get();
}

}  // namespace

std::string FitErrorMessage(const FailedPredicateMap& failed) {
  std::map<std::string, int> counts;
  for (const auto& [node, reasons] : failed) {
    // Grouping is by reason text, not by predicate or node: two nodes that both report
    // "Insufficient cpu" give one entry with count 2, and a node with two reasons adds to two
    // entries.
    for (const auto& r : reasons) ++counts[r->GetReason()];
  }
  std::vector<std::string> parts;
  for (const auto& [text, n] : counts) parts.push_back(fmt::format("{} ({})", text, n));
  // The map is ordered by the bare text. The finished strings are sorted again because the count
  // suffix takes part in the comparison and can change the order.
  std::sort(parts.begin(), parts.end());
  return fmt::format("No nodes are available that match all of the following predicates:: {}.",
                     fmt::join(parts, ", "));
}

algorithm::FitResult PodFitsOnNode(const v1::Pod& pod, const algorithm::Metadata* meta,
                                   const schedulercache::NodeInfo* info,
                                   const std::map<std::string, algorithm::FitPredicate>& predicates) {
  algorithm::FitResult out;
  for (const auto& [name, predicate] : predicates) {
    algorithm::FitResult r = predicate(pod, meta, info);
    // An error ends the check at once and drops the reasons gathered so far, unlike a plain
    // failure, after which the remaining predicates still run.
    if (!r.error.ok()) return algorithm::FitResult::Error(std::move(r.error));
    if (!r.fit) out.reasons.insert(out.reasons.end(), r.reasons.begin(), r.reasons.end());
  }
  out.fit = out.reasons.empty();
  return out;
}

base::Result<FitResult> FindNodesThatFit(const algorithm::PodRef& pod, const algorithm::NodeInfoMap& infos,
                                         const std::vector<algorithm::NodeRef>& nodes,
                                         const std::map<std::string, algorithm::FitPredicate>& predicates,
                                         const Extenders& extenders, const algorithm::MetadataProducer& meta_producer) {
  FitResult out;
  if (predicates.empty()) {
    // With nothing to check, the metadata producer is not called and the input order is kept.
    out.nodes = nodes;
  } else {
    // Sized for the case that every node fits, so workers can store into it without a reallocation
    // or a lock.
    std::vector<algorithm::NodeRef> fitting(nodes.size());
    std::atomic<int32_t> count{0};
    base::Mutex mu;
    FailedPredicateMap failed;
    // Produced once before the workers start and shared by all of them; this reference keeps it
    // alive while they use the raw pointer.
    algorithm::MetadataRef meta = meta_producer ? meta_producer(pod, infos) : nullptr;
    Parallelize(WorkersFor(nodes.size()), static_cast<int>(nodes.size()), [&](int i) {
      const auto& node = nodes[i];
      algorithm::FitResult r = PodFitsOnNode(*pod, meta.get(), InfoOf(infos, node->ObjectMeta.Name), predicates);
      if (!r.error.ok()) {
        // This node could not be checked; the others still can.
        base::LogError("Checking pod {}/{} on node {}: {}", pod->ObjectMeta.Namespace, pod->ObjectMeta.Name,
                       node->ObjectMeta.Name, r.error.message());
        base::MutexLock l(mu);
        failed[node->ObjectMeta.Name].push_back(std::make_shared<TextReason>(r.error.message()));
        return;
      }
      if (r.fit) {
        // fetch_add returns the old value, so each fitting node claims its own slot and the used
        // slots stay contiguous from 0.
        fitting[count.fetch_add(1)] = node;
        return;
      }
      base::MutexLock l(mu);
      failed[node->ObjectMeta.Name] = std::move(r.reasons);
    });
    // Cuts off the null slots that were never claimed: if 3 of 5 nodes fit, slots 0 to 2 stay.
    fitting.resize(count.load());
    out.nodes = std::move(fitting);
    base::MutexLock l(mu);
    out.failed = std::move(failed);
  }
  if (!out.nodes.empty()) {
    for (const auto& e : extenders) {
      // Each extender sees only the nodes its predecessors left, so these calls must stay
      // sequential and in order.
      UNICORV_ASSIGN_OR_RETURN(auto r, e->Filter(*pod, out.nodes, infos));
      for (const auto& [node, msg] : r.failed) out.failed[node].push_back(std::make_shared<TextReason>(msg));
      out.nodes = std::move(r.nodes);
      if (out.nodes.empty()) break;
    }
  }
  return out;
}

base::Result<algorithm::HostPriority> EqualPriorityMap(const v1::Pod&, const algorithm::Metadata*,
                                                       const schedulercache::NodeInfo* info) {
  if (!info || !info->Node()) return base::NotFound("node not found");
  return algorithm::HostPriority{info->Node()->ObjectMeta.Name, 1};
}

base::Result<algorithm::HostPriorityList> PrioritizeNodes(const algorithm::PodRef& pod,
                                                          const algorithm::NodeInfoMap& infos,
                                                          const algorithm::Metadata* meta,
                                                          const std::vector<algorithm::PriorityConfig>& priorities,
                                                          const std::vector<algorithm::NodeRef>& nodes,
                                                          const Extenders& extenders) {
  algorithm::HostPriorityList out;
  // Without any scoring source all nodes tie at 1, which leaves the choice to the rotation in
  // SelectHost. Here a node without info fails the whole call.
  if (priorities.empty() && extenders.empty()) {
    for (const auto& n : nodes) {
      UNICORV_ASSIGN_OR_RETURN(auto hp, EqualPriorityMap(*pod, meta, InfoOf(infos, n->ObjectMeta.Name)));
      out.push_back(std::move(hp));
    }
    return out;
  }
  const size_t n = nodes.size();
  std::vector<algorithm::HostPriorityList> results(priorities.size());
  base::Mutex mu;
  std::vector<errors::Error> errs;
  auto record = [&](base::Status st) {
    base::MutexLock l(mu);
    errs.emplace_back(std::move(st));
  };
  // Whole-list functions, then the per-node map, then the reduces; every
  // phase on the shared helpers (no thread starts per pass).
  std::vector<size_t> whole, reduces;
  for (size_t i = 0; i < priorities.size(); ++i) {
    if (priorities[i].Function) {
      whole.push_back(i);
    } else {
      // One slot per node up front lets the map phase write by index from several workers.
      // Whole-list functions bring their own list instead.
      results[i].assign(n, {});
      if (priorities[i].Reduce) reduces.push_back(i);
    }
  }
  Parallelize(kWorkers, static_cast<int>(whole.size()), [&](int k) {
    const size_t i = whole[k];
    auto r = priorities[i].Function(*pod, infos, nodes);
    if (!r.ok()) {
      record(r.status());
    } else {
      results[i] = std::move(*r);
    }
  });
  Parallelize(WorkersFor(n), static_cast<int>(n), [&](int idx) {
    const auto* info = InfoOf(infos, nodes[idx]->ObjectMeta.Name);
    for (size_t i = 0; i < priorities.size(); ++i) {
      if (priorities[i].Function) continue;
      auto r = priorities[i].Map(*pod, meta, info);
      if (!r.ok()) {
        record(r.status());
        // Gives up on this node's remaining priorities, so a node records at most one map error;
        // other nodes carry on.
        return;
      }
      results[i][idx] = std::move(*r);
    }
  });
  Parallelize(kWorkers, static_cast<int>(reduces.size()), [&](int k) {
    const size_t i = reduces[k];
    if (auto st = priorities[i].Reduce(*pod, meta, infos, &results[i]); !st.ok()) record(st);
  });
  // Checked only after all three phases, so a Reduce may see default entries where a Map failed;
  // no sums are built in that case.
  if (!errs.empty()) return errors::NewAggregate(errs).ToStatus();

  out.resize(n);
  for (size_t idx = 0; idx < n; ++idx) {
    out[idx].Host = nodes[idx]->ObjectMeta.Name;
    for (size_t i = 0; i < priorities.size(); ++i) {
      // Scores are matched by position, not by host name. A Function or Reduce may leave a list
      // shorter than the node list, and this stops the read past its end.
      if (idx >= results[i].size()) {
        return base::Internal(fmt::format("priority {} scored {} of {} nodes", i, results[i].size(), n));
      }
      out[idx].Score += results[i][idx].Score * priorities[i].Weight;
    }
  }
  if (!extenders.empty()) {
    std::map<std::string, int64_t> combined;
    Parallelize(kWorkers, static_cast<int>(extenders.size()), [&](int k) {
      auto r = extenders[k]->Prioritize(*pod, nodes);
      if (!r.ok()) return;  // an extender's scores are optional
      base::MutexLock l(mu);
      for (const auto& hp : r->priorities) {
        // Keyed by host because an extender may answer in any order or name unknown hosts. A new
        // entry starts at 0, and a score of 5 with weight 2 adds 10.
        auto& sum = combined[hp.Host];
        sum = SaturatingAdd(sum, SaturatingMul(hp.Score, r->weight));
      }
    });
    // Looking up from the result list drops hosts that an extender named but that were not being
    // ranked.
    for (auto& hp : out) {
      auto it = combined.find(hp.Host);
      if (it != combined.end()) hp.Score = SaturatingAdd(hp.Score, it->second);
    }
  }
  for (const auto& hp : out) UNICORV_V(10)("Host {} => Score {}", hp.Host, hp.Score);
  return out;
}

GenericScheduler::GenericScheduler(std::shared_ptr<schedulercache::Cache> cache,
                                   std::map<std::string, algorithm::FitPredicate> predicates,
                                   algorithm::MetadataProducer predicate_meta,
                                   std::vector<algorithm::PriorityConfig> prioritizers,
                                   algorithm::MetadataProducer priority_meta, Extenders extenders)
    : cache_(std::move(cache)),
      predicates_(std::move(predicates)),
      predicate_meta_(std::move(predicate_meta)),
      prioritizers_(std::move(prioritizers)),
      priority_meta_(std::move(priority_meta)),
      extenders_(std::move(extenders)) {}

base::Result<std::string> GenericScheduler::SelectHost(algorithm::HostPriorityList list) {
  if (list.empty()) return base::InvalidArgument("empty priorityList");
  // The swapped arguments turn the less-than order into a descending one, so the best score comes
  // first and the equal top scores form a prefix. The partition_point below needs that.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return algorithm::HostPriorityLess(b, a); });
  const int64_t top = list.front().Score;
  auto end = std::partition_point(list.begin(), list.end(), [&](const auto& hp) { return hp.Score == top; });
  const uint64_t n = static_cast<uint64_t>(end - list.begin());
  base::MutexLock l(mu_);
  // The list is not empty, so n is at least 1. With three ties, counter values 0, 1, 2, 3 pick
  // positions 0, 1, 2, 0.
  const uint64_t idx = last_node_index_ % n;
  ++last_node_index_;
  return list[idx].Host;
}

base::Result<std::string> GenericScheduler::Schedule(const algorithm::PodRef& pod, const algorithm::NodeLister& lister) {
  server::util::trace::Trace trace(fmt::format("Scheduling {}/{}", pod->ObjectMeta.Namespace, pod->ObjectMeta.Name));
  // Its destructor runs on every return, including those inside the macros. It must be declared
  // after trace so that it is destroyed first, while the trace still exists.
  struct LogAtEnd {
    server::util::trace::Trace& t;
    ~LogAtEnd() { t.LogIfLong(std::chrono::milliseconds(100)); }
  } log_at_end{trace};

  UNICORV_ASSIGN_OR_RETURN(auto nodes, lister.List());
  if (nodes.empty()) return base::Status(kErrNoNodesAvailable);
  // Brings the member snapshot up to date before any check; infos refers into it, so it must not
  // be refreshed again until this pass is over.
  cache_->UpdateSnapshot(&snapshot_);
  const auto& infos = snapshot_.nodes;

  trace.Step("Computing predicates");
  UNICORV_ASSIGN_OR_RETURN(auto fit, FindNodesThatFit(pod, infos, nodes, predicates_, extenders_, predicate_meta_));
  if (fit.nodes.empty()) return base::Status(kErrFit, FitErrorMessage(fit.failed));

  trace.Step("Prioritizing");
  algorithm::MetadataRef meta = priority_meta_ ? priority_meta_(pod, infos) : nullptr;
  // Only nodes that survived filtering are scored, and the list cannot be empty here, which
  // SelectHost requires.
  UNICORV_ASSIGN_OR_RETURN(auto list, PrioritizeNodes(pod, infos, meta.get(), prioritizers_, fit.nodes, extenders_));

  trace.Step("Selecting host");
  return SelectHost(std::move(list));
}

}  // namespace unicorv::plugin::pkg::scheduler::core
