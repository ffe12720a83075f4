/*
 * Scores candidate nodes for a pod by the affinity and anti-affinity between it and the pods
 * already placed. Calculate collects the nodes worth visiting, walks them in parallel and feeds
 * terms into one PodAffinityPriorityMap in both directions: the new pod's terms against each
 * existing pod, and the existing pod's terms against the new one. The map adds a matching term's
 * weight to the candidates that share a topology domain with the existing pod's node. Workers
 * share its sums and its first error under one mutex. The sums are read and rescaled to 0..10 only
 * after the walk.
 */
#include <map>

#include "base/log.h"
#include "base/mutex.h"
#include "client/util/workqueue/parallelizer.h"
#include "machinery/apis/meta/v1/helpers.h"
#include "plugin/pkg/scheduler/algorithm/priorities/spreading.h"
#include "plugin/pkg/scheduler/algorithm/priorities/util/util.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::priorities {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;

namespace {

// The working state of one call: weight per candidate node.
class PodAffinityPriorityMap {
 public:
  explicit PodAffinityPriorityMap(const std::vector<NodeRef>& nodes) : nodes_(nodes) {
    failure_domains_.DefaultKeys = util::DefaultFailureDomainKeys();
  }

  // Keeps the first failure and drops later ones. With several workers reporting, which error that
  // is depends on their timing.
  void SetError(base::Status s) {
    base::MutexLock l(mu_);
    if (first_error_.ok()) first_error_ = std::move(s);
  }

  // `defining` carries the term, `to_check` is matched against it, and `fixed` is the existing
  // pod's node in both directions. With weight 5 and three candidates, two of them in the domain
  // of `fixed`, those two gain 5 each and the third stays as it was.
  void ProcessTerm(const v1::PodAffinityTerm& term, const v1::Pod& defining, const v1::Pod& to_check,
                   const v1::Node& fixed, double weight) {
    auto namespaces = util::GetNamespacesFromPodAffinityTerm(defining, term);
    auto selector = metav1::LabelSelectorAsSelector(term.LabelSelector ? &*term.LabelSelector : nullptr);
    if (!selector.ok()) {
      // The error does not stop the other workers; Calculate picks it up after the walk and then
      // returns no scores.
      SetError(selector.status());
      return;
    }
    // Matching is done before the lock is taken, so workers contend only for terms that may add
    // weight.
    if (!util::PodMatchesTermsNamespaceAndSelector(to_check, namespaces, *selector)) return;
    base::MutexLock l(mu_);
    for (const auto& node : nodes_) {
      if (failure_domains_.NodesHaveSameTopologyKey(*node, fixed, term.TopologyKey)) {
        counts_[node->ObjectMeta.Name] += weight;
      }
    }
  }

  // The multiplier gives the sign: a preferred anti-affinity term of weight 30 with -1 lowers its
  // domain by 30.
  void ProcessTerms(const std::vector<v1::WeightedPodAffinityTerm>& terms, const v1::Pod& defining,
                    const v1::Pod& to_check, const v1::Node& fixed, int multiplier) {
    for (const auto& t : terms) {
      ProcessTerm(t.PodAffinityTerm, defining, to_check, fixed, static_cast<double>(t.Weight * multiplier));
    }
  }

  base::Status FirstError() {
    base::MutexLock l(mu_);
    return first_error_;
  }

  // Looks up without inserting: a candidate that no term touched has no entry and counts as 0.
  double Count(const std::string& node) {
    base::MutexLock l(mu_);
    auto it = counts_.find(node);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  // Only a reference, so the candidate list must outlive this object.
  const std::vector<NodeRef>& nodes_;
  util::Topologies failure_domains_;
  base::Mutex mu_;
  std::map<std::string, double> counts_ GUARDED_BY(mu_);
  base::Status first_error_ GUARDED_BY(mu_);
};

class InterPodAffinity {
 public:
  InterPodAffinity(std::shared_ptr<const predicates::NodeLookup> info, std::shared_ptr<const NodeLister> node_lister,
                   std::shared_ptr<const PodLister> pod_lister, int hard_weight)
      : info_(std::move(info)),
        node_lister_(std::move(node_lister)),
        pod_lister_(std::move(pod_lister)),
        hard_weight_(hard_weight) {}

  base::Result<HostPriorityList> Calculate(const v1::Pod& pod, const NodeInfoMap& infos,
                                           const std::vector<NodeRef>& nodes) const {
    auto affinity = schedulercache::ReconcileAffinity(pod);
    const bool has_affinity = affinity && affinity->PodAffinity;
    const bool has_anti = affinity && affinity->PodAntiAffinity;
    // Nodes with pods to look at: all their pods when this pod has affinity
    // terms, else only their pods with affinity (most passes: none).
    std::vector<const schedulercache::NodeInfo*> all;
    // Raw pointers are collected here, so `infos` must keep its entries alive until the walk is
    // done.
    for (const auto& [name, info] : infos) {
      if (info && !((has_affinity || has_anti) ? info->Pods() : info->PodsWithAffinity()).empty()) {
        all.push_back(info.get());
      }
    }
    PodAffinityPriorityMap pm(nodes);

    auto handle = [&](const v1::Pod& existing) -> base::Status {
      auto found = info_->GetNodeInfo(existing.Spec.NodeName);
      // A pod still cached on a deleted node is in no topology: it counts for
      // no candidate and must not fail the pass for all of them.
      if (!found.ok() && found.status().code() == base::Code::kNotFound) return {};
      UNICORV_ASSIGN_OR_RETURN(NodeRef existing_node, std::move(found));
      std::optional<v1::Affinity> merged;
      const v1::Affinity* existing_affinity = schedulercache::EffectiveAffinity(existing, &merged);
      // Of the new pod's own terms only the preferred ones are read here; its required terms add
      // no weight.
      if (has_affinity) {
        pm.ProcessTerms(affinity->PodAffinity->PreferredDuringSchedulingIgnoredDuringExecution, pod, existing,
                        *existing_node, 1);
      }
      if (has_anti) {
        pm.ProcessTerms(affinity->PodAntiAffinity->PreferredDuringSchedulingIgnoredDuringExecution, pod, existing,
                        *existing_node, -1);
      }
      if (existing_affinity && existing_affinity->PodAffinity) {
        // A required term of an existing pod carries no weight of its own, so the configured one
        // stands in for it. Zero or less skips the step.
        if (hard_weight_ > 0) {
          for (const auto& term : existing_affinity->PodAffinity->RequiredDuringSchedulingIgnoredDuringExecution) {
            pm.ProcessTerm(term, existing, pod, *existing_node, static_cast<double>(hard_weight_));
          }
        }
        pm.ProcessTerms(existing_affinity->PodAffinity->PreferredDuringSchedulingIgnoredDuringExecution, existing, pod,
                        *existing_node, 1);
      }
      if (existing_affinity && existing_affinity->PodAntiAffinity) {
        pm.ProcessTerms(existing_affinity->PodAntiAffinity->PreferredDuringSchedulingIgnoredDuringExecution, existing,
                        pod, *existing_node, -1);
      }
      return {};
    };

    client::util::workqueue::Parallelize(16, static_cast<int>(all.size()), [&](int i) {
      const schedulercache::NodeInfo* info = all[i];
      if (!info) return;
      // Must pick the same list as the selection above, or nodes would be visited for the wrong
      // pods or left out.
      const auto& pods = (has_affinity || has_anti) ? info->Pods() : info->PodsWithAffinity();
      for (const auto& existing : pods) {
        // A failing pod does not end the loop; the remaining pods of the node are still processed.
        if (auto s = handle(*existing); !s.ok()) pm.SetError(s);
      }
    });
    if (auto s = pm.FirstError(); !s.ok()) return s;

    // Both extremes start at 0, so 0 is part of the range even if no node has it. Counts 5 and 10
    // score 5 and 10, not 0 and 10; counts -4 and -2 score 0 and 5.
    double max_count = 0, min_count = 0;
    std::vector<double> counts;
    counts.reserve(nodes.size());
    for (const auto& n : nodes) {
      counts.push_back(pm.Count(n->ObjectMeta.Name));
      max_count = std::max(max_count, counts.back());
      min_count = std::min(min_count, counts.back());
    }
    HostPriorityList result;
    result.reserve(nodes.size());
    for (size_t i = 0; i < nodes.size(); i++) {
      double score = 0;
      // Equal extremes mean that all counts are 0; the test avoids dividing by zero and leaves
      // every score at 0. Otherwise counts -5, 0 and 15 span 20 and give 0, 2 (2.5 cut off) and
      // 10.
      if (max_count - min_count > 0) score = kMaxPriority * ((counts[i] - min_count) / (max_count - min_count));
      result.push_back({nodes[i]->ObjectMeta.Name, static_cast<int64_t>(score)});
      UNICORV_V(10)("{} -> {}: InterPodAffinityPriority, Score: ({})", pod.ObjectMeta.Name, nodes[i]->ObjectMeta.Name,
                    result.back().Score);
    }
    return result;
  }

 private:
  std::shared_ptr<const predicates::NodeLookup> info_;
  std::shared_ptr<const NodeLister> node_lister_;
  std::shared_ptr<const PodLister> pod_lister_;
  int hard_weight_;
};

}  // namespace

PriorityFunction NewInterPodAffinityPriority(std::shared_ptr<const predicates::NodeLookup> info,
                                             std::shared_ptr<const NodeLister> node_lister,
                                             std::shared_ptr<const PodLister> pod_lister,
                                             int hard_pod_affinity_weight) {
  auto p = std::make_shared<InterPodAffinity>(std::move(info), std::move(node_lister), std::move(pod_lister),
                                              hard_pod_affinity_weight);
  // The lambda holds a shared pointer, so the scorer lives as long as any copy of the returned
  // function.
  return [p](const v1::Pod& pod, const NodeInfoMap& infos, const std::vector<NodeRef>& nodes) {
    return p->Calculate(pod, infos, nodes);
  };
}

}  // namespace unicorv::plugin::pkg::scheduler::algorithm::priorities
