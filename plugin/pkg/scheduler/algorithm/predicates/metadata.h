// Per-pod predicate metadata: what the predicates would otherwise recompute
// for every node (the pod's request, host ports, best-effort class, and the
// placed pods' anti-affinity terms the pod matches), built once per
// scheduling attempt and then only read, by many workers at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "plugin/pkg/scheduler/algorithm/listers.h"
#include "plugin/pkg/scheduler/algorithm/types.h"
#include "plugin/pkg/scheduler/schedulercache/node_info.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::predicates {

// A required anti-affinity term of a placed pod that the new pod matches,
// with the node of that pod.
struct MatchingPodAntiAffinityTerm {
  v1::PodAffinityTerm term;
  NodeRef node;
};

struct PredicateMetadata : Metadata {
  PodRef pod;
  bool podBestEffort = false;
  schedulercache::Resource podRequest;
  std::set<int32_t> podPorts;
  std::vector<MatchingPodAntiAffinityTerm> matchingAntiAffinityTerms;
  // The same terms by what they forbid: topology key -> values of the placed
  // pods' nodes under it, so a candidate node costs one look-up per key;
  // and whether some matching term has no topology key (which forbids all).
  std::map<std::string, std::set<std::string>> antiAffinityBlockedTopologies;
  bool antiAffinityEmptyTopologyKey = false;
  // Set only by the service affinity precomputation.
  std::optional<std::vector<PodRef>> serviceAffinityMatchingPodList;
  std::optional<std::vector<ServiceRef>> serviceAffinityMatchingPodServices;
};

// The record when `meta` is predicate metadata, else null.
const PredicateMetadata* AsPredicateMetadata(const Metadata* meta);

using PredicateMetadataModifier = std::function<void(PredicateMetadata* meta)>;

// Adds (or replaces) a step run on every record GetMetadata builds. Process
// wide; registrations precede scheduling.
void RegisterPredicatePrecomputation(const std::string& name, PredicateMetadataModifier modifier);

class PredicateMetadataFactory {
 public:
  explicit PredicateMetadataFactory(std::shared_ptr<const PodLister> pod_lister) : pod_lister_(std::move(pod_lister)) {}
  // Null without pod, or when the anti-affinity terms cannot be computed
  // (the predicates then compute their own data).
  MetadataRef GetMetadata(const PodRef& pod, const NodeInfoMap& node_name_to_info) const;

 private:
  std::shared_ptr<const PodLister> pod_lister_;
};

MetadataProducer NewPredicateMetadataFactory(std::shared_ptr<const PodLister> pod_lister);

// The pod's request: regular containers summed, each init container raising
// an amount to its own request when larger; scratch storage from non-memory
// empty-dir volumes.
schedulercache::Resource GetResourceRequest(const v1::Pod& pod);

// The non-zero host ports of the pod's regular containers.
std::set<int32_t> GetUsedPorts(const v1::Pod& pod);

bool IsPodBestEffort(const v1::Pod& pod);

// The required anti-affinity terms of pods placed on these nodes that `pod`
// matches, computed on 16 workers. Aggregates without node object are passed
// over (a deleted node is in no topology); an unconvertible selector is the
// error of the whole computation.
base::Result<std::vector<MatchingPodAntiAffinityTerm>> GetMatchingAntiAffinityTerms(const v1::Pod& pod,
                                                                                    const NodeInfoMap& infos);

// The pod as the predicates' log lines show it: "namespace/name".
std::string PodText(const v1::Pod& pod);

}  // namespace unicorv::plugin::pkg::scheduler::algorithm::predicates
