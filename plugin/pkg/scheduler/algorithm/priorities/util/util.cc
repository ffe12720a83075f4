/*
 * Stateless helpers for container requests, affinity-term matching, topology comparison and pod
 * ownership. Only the topology check with an empty key depends on anything beyond its arguments
 * and object: it reads the process feature gate, and may then try each default key through the
 * plain two-node comparison.
 */
#include "plugin/pkg/scheduler/algorithm/priorities/util/util.h"

#include "pkg/features/features.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::priorities::util {

std::pair<int64_t, int64_t> GetNonzeroRequests(const v1::ResourceList& requests) {
  int64_t cpu = kDefaultMilliCPURequest;
  int64_t memory = kDefaultMemoryRequest;
  // CPU is read in thousandths and memory in whole units, so a cpu request of "1" becomes 1000.
  if (auto it = requests.find(::unicorv::pkg::api::kResourceCPU); it != requests.end()) cpu = it->second.MilliValue();
  if (auto it = requests.find(::unicorv::pkg::api::kResourceMemory); it != requests.end()) memory = it->second.Value();
  return {cpu, memory};
}

machinery::util::sets::String GetNamespacesFromPodAffinityTerm(const v1::Pod& pod, const v1::PodAffinityTerm& term) {
  machinery::util::sets::String names;
  if (term.Namespaces.empty()) {
    names.Insert(pod.ObjectMeta.Namespace);
  } else {
    names.InsertAll(term.Namespaces);
  }
  return names;
}

bool PodMatchesTermsNamespaceAndSelector(const v1::Pod& pod, const machinery::util::sets::String& namespaces,
                                         const machinery::labels::Selector& selector) {
  return namespaces.Has(pod.ObjectMeta.Namespace) && selector.Matches(pod.ObjectMeta.Labels);
}

bool NodesHaveSameTopologyKeyInternal(const v1::Node& a, const v1::Node& b, const std::string& key) {
  if (key.empty()) return false;
  const auto& la = a.ObjectMeta.Labels;
  const auto& lb = b.ObjectMeta.Labels;
  auto ia = la.find(key);
  auto ib = lb.find(key);
  // Both lookups must succeed before the values are compared; a key missing from both nodes is no
  // match.
  return ia != la.end() && ib != lb.end() && ia->second == ib->second;
}

bool Topologies::NodesHaveSameTopologyKey(const v1::Node& a, const v1::Node& b, const std::string& key) const {
  if (key.empty() && ::unicorv::pkg::features::ProcessFeatureGate().Enabled(::unicorv::pkg::features::kAffinityInAnnotations)) {
    for (const auto& k : DefaultKeys) {
      // One shared default key is enough: nodes in different zones still match when their region
      // is the same.
      if (NodesHaveSameTopologyKeyInternal(a, b, k)) return true;
    }
    return false;
  }
  return NodesHaveSameTopologyKeyInternal(a, b, key);
}

std::vector<std::string> DefaultFailureDomainKeys() {
  return {::unicorv::pkg::api::kLabelHostname, ::unicorv::pkg::api::kLabelZoneFailureDomain, ::unicorv::pkg::api::kLabelZoneRegion};
}

const metav1::OwnerReference* GetControllerRef(const v1::Pod& pod) {
  for (const auto& ref : pod.ObjectMeta.OwnerReferences) {
    // An unset flag counts as false. The returned pointer refers into the pod's own list, so it
    // must not be used after the pod is gone or that list has changed.
    if (ref.Controller.value_or(false)) return &ref;
  }
  return nullptr;
}

}  // namespace unicorv::plugin::pkg::scheduler::algorithm::priorities::util
