// Small helpers shared by the scheduler's predicates and priorities: default
// requests of containers that request nothing, the namespaces and matching of
// an inter-pod affinity term, topology comparison of two nodes, and a pod's
// controlling owner.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "machinery/labels/labels.h"
#include "machinery/util/sets/sets.h"
#include "pkg/api/v1/types.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::priorities::util {

namespace v1 = ::unicorv::pkg::api::v1;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

// What a container that names no cpu or no memory request counts for.
inline constexpr int64_t kDefaultMilliCPURequest = 100;
inline constexpr int64_t kDefaultMemoryRequest = 200 * 1024 * 1024;

// (milli-CPU, memory bytes) of one container's requests; a named request
// counts as given, even when it is zero.
std::pair<int64_t, int64_t> GetNonzeroRequests(const v1::ResourceList& requests);

// The term's namespaces, or the namespace of the pod carrying it when the
// term lists none.
machinery::util::sets::String GetNamespacesFromPodAffinityTerm(const v1::Pod& pod, const v1::PodAffinityTerm& term);

// Both the namespace and the labels must match.
bool PodMatchesTermsNamespaceAndSelector(const v1::Pod& pod, const machinery::util::sets::String& namespaces,
                                         const machinery::labels::Selector& selector);

// Whether two nodes carry the key with equal values; an empty key never
// matches.
bool NodesHaveSameTopologyKeyInternal(const v1::Node& a, const v1::Node& b, const std::string& key);

// The keys that stand for every topology when a term leaves its key empty
// (honoured only with the "AffinityInAnnotations" gate on).
struct Topologies {
  std::vector<std::string> DefaultKeys;
  bool NodesHaveSameTopologyKey(const v1::Node& a, const v1::Node& b, const std::string& key) const;
};

// The default failure-domain keys: host name, zone, region.
std::vector<std::string> DefaultFailureDomainKeys();

// The first owner reference whose controller flag is true, or null.
const metav1::OwnerReference* GetControllerRef(const v1::Pod& pod);

}  // namespace unicorv::plugin::pkg::scheduler::algorithm::priorities::util
