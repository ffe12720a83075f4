/*
 * Decides whether a pod may run on a node, given required affinity and anti-affinity terms. The
 * factory at the end wraps one shared checker in a function. Each call first asks whether placed
 * pods repel the newcomer, using precomputed metadata or else a full pod listing, and then tests
 * the pod's own terms against all listed pods. Both halves reject with the same reason. Listing,
 * lookup and selector failures in them also count as a rejection, while a missing candidate node
 * yields an error result.
 */
#include "plugin/pkg/scheduler/algorithm/predicates/inter_pod_affinity.h"

#include "base/log.h"
#include "machinery/apis/meta/v1/helpers.h"
#include "machinery/reflect/print.h"
#include "plugin/pkg/scheduler/algorithm/priorities/util/util.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::predicates {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace putil = priorities::util;

namespace {

constexpr char kEmptyTopologyKey[] =
    "Empty topologyKey is not allowed except for PreferredDuringScheduling pod anti-affinity";

// An absent selector is passed as null, which leaves its meaning to the converter. Conversion can
// fail, so callers must check the Result before using the selector.
base::Result<machinery::labels::Selector> TermSelector(const v1::PodAffinityTerm& term) {
  return metav1::LabelSelectorAsSelector(term.LabelSelector ? &*term.LabelSelector : nullptr);
}

// A term as the log lines show it: selector, namespaces and topology key, so
// that of two terms with one key the line tells which one decided.
std::string TermText(const v1::PodAffinityTerm& term) { return machinery::reflect::FieldsText(term); }

// The flags separate three outcomes. Both true: a selected pod shares the topology. Only
// matching_pod_exists: selected pods were found, but none in this topology. Both false: no listed
// pod is selected, which opens the first-pod exception for affinity. matches is never true alone.
struct TermMatch {
  bool matches = false;
  bool matching_pod_exists = false;
};

class PodAffinityChecker {
 public:
  PodAffinityChecker(std::shared_ptr<const NodeLookup> info, std::shared_ptr<const PodLister> pod_lister)
      : info_(std::move(info)), pod_lister_(std::move(pod_lister)) {}

  FitResult InterPodAffinityMatches(const v1::Pod& pod, const Metadata* meta, const NodeInfo* node_info) const {
    if (!node_info || !node_info->Node()) return FitResult::Error(NodeNotFoundError());
    const v1::Node& node = *node_info->Node();
    // Runs before the pod's own affinity is looked at, because a pod with no affinity at all can
    // still be repelled by others. Moving the early Fits() below ahead of this would skip that
    // check.
    if (!SatisfiesExistingPodsAntiAffinity(pod, meta, node)) return FitResult::Fails(ReasonMatchInterPodAffinity);
    // Keep this in the same scope as the pointer: EffectiveAffinity receives its address, and the
    // returned pointer may refer to it.
    std::optional<v1::Affinity> merged;
    const v1::Affinity* affinity = schedulercache::EffectiveAffinity(pod, &merged);
    if (!affinity || (!affinity->PodAffinity && !affinity->PodAntiAffinity)) return FitResult::Fits();
    if (!SatisfiesPodsAffinityAntiAffinity(pod, node, *affinity)) return FitResult::Fails(ReasonMatchInterPodAffinity);
    UNICORV_V(10)("Schedule Pod {} on Node {} is allowed, pod (anti)affinity constraints satisfied", PodText(pod),
                  node.ObjectMeta.Name);
    return FitResult::Fits();
  }

 private:
  // Without metadata: the placed pods' required anti-affinity terms that the
  // pod matches. A pod whose node the lookup does not know (deleted) is passed
  // over: it is in no topology any candidate shares.
  base::Result<std::vector<MatchingPodAntiAffinityTerm>> MatchingAntiAffinityTerms(
      const v1::Pod& pod, const std::vector<PodRef>& all_pods) const {
    std::vector<MatchingPodAntiAffinityTerm> out;
    for (const auto& existing : all_pods) {
      std::optional<v1::Affinity> merged;
      const v1::Affinity* affinity = schedulercache::EffectiveAffinity(*existing, &merged);
      if (!affinity || !affinity->PodAntiAffinity) continue;
      auto node = info_->GetNodeInfo(existing->Spec.NodeName);
      if (!node.ok()) {
        if (node.status().code() == base::Code::kNotFound) continue;
        // Other lookup errors abandon the whole scan. Going on with a partial list could miss the
        // one term that forbids the node.
        return node.status();
      }
      for (const auto& term : affinity->PodAntiAffinity->RequiredDuringSchedulingIgnoredDuringExecution) {
        // The term belongs to the existing pod, so its namespaces are resolved against that pod
        // and then tested on the incoming one. AnyPodMatchesPodAffinityTerm has these roles the
        // other way round.
        auto namespaces = putil::GetNamespacesFromPodAffinityTerm(*existing, term);
        UNICORV_ASSIGN_OR_RETURN(auto selector, TermSelector(term));
        if (putil::PodMatchesTermsNamespaceAndSelector(pod, namespaces, selector)) out.push_back({term, *node});
      }
    }
    return out;
  }

  bool SatisfiesExistingPodsAntiAffinity(const v1::Pod& pod, const Metadata* meta, const v1::Node& node) const {
    std::vector<MatchingPodAntiAffinityTerm> own;
    const std::vector<MatchingPodAntiAffinityTerm>* terms;
    if (const auto* m = AsPredicateMetadata(meta)) {
      // An empty key names no topology to compare, so the node is refused outright. This mirrors
      // the check in the loop below, which serves the path without metadata.
      if (m->antiAffinityEmptyTopologyKey) {
        base::LogError("{}", kEmptyTopologyKey);
        return false;
      }
      const auto& labels = node.ObjectMeta.Labels;
      // Each entry maps a node label key to its forbidden values. With zone mapped to {a}, a node
      // labelled zone=a is refused, while one labelled zone=b, or with no zone label, passes this
      // entry.
      for (const auto& [key, values] : m->antiAffinityBlockedTopologies) {
        auto it = labels.find(key);
        if (it != labels.end() && values.contains(it->second)) {
          // The metadata keeps the blocked topologies, not the terms.
          UNICORV_V(10)("Cannot schedule pod {} onto node {},because of PodAntiAffinityTerm {}", PodText(pod),
                        node.ObjectMeta.Name, key);
          return false;
        }
      }
      // The vector is still empty here, so the loop below does nothing and control falls through
      // to the success return; the blocked topologies have already given the answer.
      terms = &own;
    } else {
      // Lists without a label filter because each existing pod's term brings its own selector and
      // namespaces, applied later.
      auto all = pod_lister_->List(machinery::labels::Selector::Everything());
      if (!all.ok()) {
        base::LogError("Failed to get all pods, {}", all.status().message());
        return false;
      }
      auto matched = MatchingAntiAffinityTerms(pod, *all);
      if (!matched.ok()) {
        base::LogError("Failed to get all terms that pod {} matches, err: {}", PodText(pod), matched.status().message());
        return false;
      }
      own = std::move(*matched);
      terms = &own;
    }
    for (const auto& m : *terms) {
      // Reached just for terms that select the incoming pod, so an empty key in an unrelated term
      // does not block it on this path.
      if (m.term.TopologyKey.empty()) {
        base::LogError("{}", kEmptyTopologyKey);
        return false;
      }
      if (putil::NodesHaveSameTopologyKeyInternal(node, *m.node, m.term.TopologyKey)) {
        UNICORV_V(10)("Cannot schedule pod {} onto node {},because of PodAntiAffinityTerm {}", PodText(pod),
                      node.ObjectMeta.Name, TermText(m.term));
        return false;
      }
    }
    UNICORV_V(10)("Schedule Pod {} on Node {} is allowed, existing pods anti-affinity rules satisfied.", PodText(pod),
                  node.ObjectMeta.Name);
    return true;
  }

  // Looks for a listed pod that the term selects and that shares the candidate's topology. It
  // returns at the first such pod; otherwise it reads the full list, so matching_pod_exists is
  // reliable when matches is false.
  base::Result<TermMatch> AnyPodMatchesPodAffinityTerm(const v1::Pod& pod, const std::vector<PodRef>& all_pods,
                                                       const v1::Node& node, const v1::PodAffinityTerm& term) const {
    if (term.TopologyKey.empty()) return base::InvalidArgument(kEmptyTopologyKey);
    auto namespaces = putil::GetNamespacesFromPodAffinityTerm(pod, term);
    UNICORV_ASSIGN_OR_RETURN(auto selector, TermSelector(term));
    TermMatch r;
    for (const auto& existing : all_pods) {
      if (!putil::PodMatchesTermsNamespaceAndSelector(*existing, namespaces, selector)) continue;
      // Must be set before the node lookup. If the only selected pod sits on a deleted node, the
      // affinity term then refuses the candidate instead of falling through to the first-pod
      // exception.
      r.matching_pod_exists = true;
      auto existing_node = info_->GetNodeInfo(existing->Spec.NodeName);
      if (!existing_node.ok()) {
        // A matching pod whose node is gone is still a matching pod; it is
        // in no topology, so it matches no candidate.
        if (existing_node.status().code() == base::Code::kNotFound) continue;
        return existing_node.status();
      }
      if (putil::NodesHaveSameTopologyKeyInternal(node, **existing_node, term.TopologyKey)) {
        r.matches = true;
        return r;
      }
    }
    return r;
  }

  bool SatisfiesPodsAffinityAntiAffinity(const v1::Pod& pod, const v1::Node& node,
                                         const v1::Affinity& affinity) const {
    // Listed once, so affinity and anti-affinity terms are judged against the same set of pods.
    auto all = pod_lister_->List(machinery::labels::Selector::Everything());
    if (!all.ok()) return false;
    if (affinity.PodAffinity) {
      for (const auto& term : affinity.PodAffinity->RequiredDuringSchedulingIgnoredDuringExecution) {
        auto m = AnyPodMatchesPodAffinityTerm(pod, *all, node, term);
        if (!m.ok()) {
          base::LogError("Cannot schedule pod {} onto node {},because of PodAffinityTerm {}, err: {}", PodText(pod),
                         node.ObjectMeta.Name, TermText(term), m.status().message());
          return false;
        }
        // Every affinity term must hold, so a match only moves on to the next. Take a term
        // selecting app=db by zone, with one db pod in zone a: a candidate in zone a continues
        // here, while one in zone b has matches false and matching_pod_exists true, and is refused
        // below.
        if (m->matches) continue;
        if (m->matching_pod_exists) {
          UNICORV_V(10)("Cannot schedule pod {} onto node {},because of PodAffinityTerm {}, err: {}", PodText(pod),
                        node.ObjectMeta.Name, TermText(term), "");
          return false;
        }
        // No pod anywhere matches: the first pod of a group that must run
        // together may go anywhere, if it matches its own term.
        auto namespaces = putil::GetNamespacesFromPodAffinityTerm(pod, term);
        auto selector = TermSelector(term);
        // The pod is tested against its own term. A pod labelled app=web that requires app=web in
        // its own namespace may start the group, but one that requires app=db is refused until
        // such a pod exists. The ok() test must precede the dereference.
        if (!selector.ok() || !putil::PodMatchesTermsNamespaceAndSelector(pod, namespaces, *selector)) {
          UNICORV_V(10)("Cannot schedule pod {} onto node {},because of PodAffinityTerm {}, err: {}", PodText(pod),
                        node.ObjectMeta.Name, TermText(term), selector.status().message());
          return false;
        }
      }
    }
    if (affinity.PodAntiAffinity) {
      for (const auto& term : affinity.PodAntiAffinity->RequiredDuringSchedulingIgnoredDuringExecution) {
        auto m = AnyPodMatchesPodAffinityTerm(pod, *all, node, term);
        // The same helper is read the opposite way: a match in the topology refuses the node, and
        // matching_pod_exists alone is harmless. The status is tested first because m-> is valid
        // only on success.
        if (!m.ok() || m->matches) {
          UNICORV_V(10)("Cannot schedule pod {} onto node {},because of PodAntiAffinityTerm {}, err: {}", PodText(pod),
                        node.ObjectMeta.Name, TermText(term), m.status().message());
          return false;
        }
      }
    }
    UNICORV_V(10)("Schedule Pod {} on Node {} is allowed, pod afinnity/anti-affinity constraints satisfied.",
                  PodText(pod), node.ObjectMeta.Name);
    return true;
  }

  std::shared_ptr<const NodeLookup> info_;
  std::shared_ptr<const PodLister> pod_lister_;
};

}  // namespace

FitPredicate NewPodAffinityPredicate(std::shared_ptr<const NodeLookup> info,
                                     std::shared_ptr<const PodLister> pod_lister) {
  // The returned function captures this pointer by value, so the checker, with its lookup and
  // lister, lives as long as some copy of the predicate does. Copies share one checker, whose
  // methods are const and keep no results between calls.
  auto c = std::make_shared<PodAffinityChecker>(std::move(info), std::move(pod_lister));
  return [c](const v1::Pod& pod, const Metadata* meta, const NodeInfo* node_info) {
    return c->InterPodAffinityMatches(pod, meta, node_info);
  };
}

}  // namespace unicorv::plugin::pkg::scheduler::algorithm::predicates
