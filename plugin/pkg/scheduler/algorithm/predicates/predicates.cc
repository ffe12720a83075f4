/*
 * Decides whether a pod can run on a node by comparing its requests, node name, host ports and
 * label rules with the node's aggregate. A check answers with a fit, with reasons for a refusal,
 * or with an error when the node it needs is absent. GeneralPredicates runs the resource check and
 * then EssentialPredicates, and Gather merges their reasons in call order. Requests and ports come
 * from the metadata record when there is one and are otherwise computed from the pod, so a record
 * must belong to the pod being checked.
 */
#include "plugin/pkg/scheduler/algorithm/predicates/predicates.h"

#include <fmt/format.h>

#include "base/log.h"
#include "machinery/api/errors/errors.h"
#include "pkg/api/helper/helpers.h"

namespace unicorv::plugin::pkg::scheduler::algorithm::predicates {

namespace api = ::unicorv::pkg::api;

base::Result<NodeRef> CachedNodeInfo::GetNodeInfo(const std::string& name) const {
  auto [node, err] = lister_.Get(name);
  if (err) {
    // Not-found keeps its own error kind so that a caller can tell a node that is gone from a
    // cache that failed.
    if (machinery::api::errors::IsNotFound(err)) return base::NotFound(fmt::format("node '{}' not found", name));
    return base::Internal(fmt::format("error retrieving node '{}' from cache: {}", name, err.Text()));
  }
  return NodeRef(node);
}

namespace {

// A sum equal to the capacity still fits: 5000 requested plus 5000 used against 10000 passes,
// while 8000 plus 5000 adds a reason. A request of 0 is also refused when use alone already
// exceeds the capacity.
void CheckAmount(std::vector<PredicateFailureReasonRef>* reasons, const std::string& name, int64_t requested,
                 int64_t used, int64_t capacity) {
  if (capacity < schedulercache::AddAmounts(requested, used)) {
    reasons->push_back(std::make_shared<InsufficientResourceError>(name, requested, used, capacity));
  }
}

// A name that is missing counts as 0, so a resource the node does not list has no capacity, and
// asking 2 of it is reported as 2/0/0.
int64_t Get(const std::map<std::string, int64_t>& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

// Collects every shortage instead of stopping at the first, so the caller sees all of them in a
// fixed order: pod count, cpu, memory, gpu, storage, opaque resources.
FitResult PodFitsResources(const v1::Pod& pod, const Metadata* meta, const NodeInfo* node_info) {
  if (!node_info || !node_info->Node()) return FitResult::Error(NodeNotFoundError());
  std::vector<PredicateFailureReasonRef> reasons;
  const int64_t allowed = node_info->AllowedPodNumber();
  const int64_t placed = static_cast<int64_t>(node_info->Pods().size());
  // The added 1 is the pod itself. With one pod placed and one allowed, 2 > 1 gives the reason
  // 1/1/1.
  if (placed + 1 > allowed) {
    reasons.push_back(std::make_shared<InsufficientResourceError>(api::kResourcePods, 1, placed, allowed));
  }
  // Declared outside the branch because request may point at it until the function ends.
  schedulercache::Resource own;
  const schedulercache::Resource* request;
  if (const auto* m = AsPredicateMetadata(meta)) {
    request = &m->podRequest;
  } else {
    own = GetResourceRequest(pod);
    request = &own;
  }
  const auto& p = *request;
  // Storage is not part of this test, so a pod that asks only for scratch or overlay space returns
  // here with just the pod count checked. One non-zero amount is enough to have all the
  // comparisons below run.
  if (p.MilliCPU == 0 && p.Memory == 0 && p.NvidiaGPU == 0 && p.OpaqueIntResources.empty()) {
    // Braced initialisers are evaluated left to right, so empty() is read before the list is moved
    // from.
    return {reasons.empty(), std::move(reasons), {}};
  }
  const auto& a = node_info->AllocatableResource();
  const auto& u = node_info->RequestedResource();
  CheckAmount(&reasons, api::kResourceCPU, p.MilliCPU, u.MilliCPU, a.MilliCPU);
  CheckAmount(&reasons, api::kResourceMemory, p.Memory, u.Memory, a.Memory);
  CheckAmount(&reasons, api::kResourceNvidiaGPU, p.NvidiaGPU, u.NvidiaGPU, a.NvidiaGPU);
  if (a.StorageOverlay == 0) {
    // Without separate overlay capacity, overlay use is scratch use.
    CheckAmount(&reasons, api::kResourceStorageScratch, schedulercache::AddAmounts(p.StorageScratch, p.StorageOverlay),
                schedulercache::AddAmounts(u.StorageOverlay, u.StorageScratch), a.StorageScratch);
  } else {
    CheckAmount(&reasons, api::kResourceStorageScratch, p.StorageScratch, u.StorageScratch, a.StorageScratch);
    CheckAmount(&reasons, api::kResourceStorageOverlay, p.StorageOverlay, u.StorageOverlay, a.StorageOverlay);
  }
  // Walks the pod's names, not the node's, so an opaque resource the pod does not ask for is not
  // compared.
  for (const auto& [name, v] : p.OpaqueIntResources) {
    CheckAmount(&reasons, name, v, Get(u.OpaqueIntResources, name), Get(a.OpaqueIntResources, name));
  }
  if (reasons.empty()) {
    UNICORV_V(10)("Schedule Pod {}/{} on Node {} is allowed, Node is running only {} out of {} Pods.",
                  pod.ObjectMeta.Namespace, pod.ObjectMeta.Name, node_info->Node()->ObjectMeta.Name, placed, allowed);
  }
  return {reasons.empty(), std::move(reasons), {}};
}

FitResult PodFitsHost(const v1::Pod& pod, const Metadata*, const NodeInfo* node_info) {
  // Tested before the node, so a pod without a node name fits even when the aggregate is missing.
  if (pod.Spec.NodeName.empty()) return FitResult::Fits();
  if (!node_info || !node_info->Node()) return FitResult::Error(NodeNotFoundError());
  if (pod.Spec.NodeName == node_info->Node()->ObjectMeta.Name) return FitResult::Fits();
  return FitResult::Fails(ReasonHostName);
}

FitResult PodFitsHostPorts(const v1::Pod& pod, const Metadata* meta, const NodeInfo* node_info) {
  std::set<int32_t> own;
  const std::set<int32_t>* wanted;
  if (const auto* m = AsPredicateMetadata(meta)) {
    wanted = &m->podPorts;
  } else {
    own = GetUsedPorts(pod);
    wanted = &own;
  }
  // The port table lives in the aggregate itself, so no node object is needed; without an
  // aggregate no port can be taken.
  if (wanted->empty() || !node_info) return FitResult::Fits();
  const auto& used = node_info->UsedPorts();
  for (int32_t port : *wanted) {
    // Port 0 claims no host port and cannot conflict.
    if (port == 0) continue;
    auto it = used.find(port);
    // An entry blocks the port only when its value is true; a port listed with false is free.
    if (it != used.end() && it->second) return FitResult::Fails(ReasonPodFitsHostPorts);
  }
  return FitResult::Fits();
}

bool NodeMatchesNodeSelectorTerms(const v1::Node& node, const std::vector<v1::NodeSelectorTerm>& terms) {
  for (const auto& term : terms) {
    auto selector = api::helper::NodeSelectorRequirementsAsSelector(term.MatchExpressions);
    if (!selector.ok()) {
      UNICORV_V(10)("Failed to parse MatchExpressions: {}, regarding as not match.", term.MatchExpressions.size());
      // Makes the order of terms matter: a bad term followed by a matching one gives no match,
      // while the same two reversed match before the bad one is reached.
      return false;
    }
    if (selector->Matches(node.ObjectMeta.Labels)) return true;
  }
  return false;
}

// Every node selector entry must match exactly, and then at least one required affinity term. A
// pod with neither matches any node.
bool PodMatchesNodeLabels(const v1::Pod& pod, const v1::Node& node) {
  for (const auto& [k, v] : pod.Spec.NodeSelector) {
    auto it = node.ObjectMeta.Labels.find(k);
    if (it == node.ObjectMeta.Labels.end() || it->second != v) return false;
  }
  // EffectiveAffinity may build its result here and return a pointer to it, so merged must outlive
  // affinity.
  std::optional<v1::Affinity> merged;
  const v1::Affinity* affinity = schedulercache::EffectiveAffinity(pod, &merged);
  // Only an absent requirement passes here. One that is present with an empty term list goes on
  // and matches no node.
  if (!affinity || !affinity->NodeAffinity || !affinity->NodeAffinity->RequiredDuringSchedulingIgnoredDuringExecution) {
    return true;
  }
  const auto& terms = affinity->NodeAffinity->RequiredDuringSchedulingIgnoredDuringExecution->NodeSelectorTerms;
  UNICORV_V(10)("Match for RequiredDuringSchedulingIgnoredDuringExecution node selector terms {}", terms.size());
  return NodeMatchesNodeSelectorTerms(node, terms);
}

FitResult PodMatchNodeSelector(const v1::Pod& pod, const Metadata*, const NodeInfo* node_info) {
  if (!node_info || !node_info->Node()) return FitResult::Error(NodeNotFoundError());
  if (PodMatchesNodeLabels(pod, *node_info->Node())) return FitResult::Fits();
  return FitResult::Fails(ReasonMatchNodeSelector);
}

namespace {

// Appends a predicate's reasons; false (with `out` carrying the error) when
// it could not be evaluated.
bool Gather(const FitResult& r, FitResult* out) {
  if (!r.error.ok()) {
    out->fit = false;
    out->error = r.error;
    return false;
  }
  // The verdict r.fit is not copied; callers derive theirs from the merged list. A predicate that
  // refuses a pod must therefore give at least one reason, or the refusal is lost.
  out->reasons.insert(out->reasons.end(), r.reasons.begin(), r.reasons.end());
  return true;
}

// The checks a critical pod may skip: the node's room for it.
FitResult NoncriticalPredicates(const v1::Pod& pod, const Metadata* meta, const NodeInfo* node_info) {
  FitResult r = PodFitsResources(pod, meta, node_info);
  if (!r.error.ok()) return FitResult::Error(r.error);
  return r;
}

}  // namespace

FitResult EssentialPredicates(const v1::Pod& pod, const Metadata* meta, const NodeInfo* node_info) {
  FitResult out;
  if (!Gather(PodFitsHost(pod, meta, node_info), &out)) return FitResult::Error(out.error);
  // From here on an error is returned together with the reasons gathered so far, with fit already
  // set to false by Gather.
  if (!Gather(PodFitsHostPorts(pod, meta, node_info), &out)) return out;
  if (!Gather(PodMatchNodeSelector(pod, meta, node_info), &out)) return out;
  out.fit = out.reasons.empty();
  return out;
}

FitResult GeneralPredicates(const v1::Pod& pod, const Metadata* meta, const NodeInfo* node_info) {
  FitResult out;
  // A missing node ends the run here as an error, before the essential checks are tried.
  if (!Gather(NoncriticalPredicates(pod, meta, node_info), &out)) return FitResult::Error(out.error);
  if (!Gather(EssentialPredicates(pod, meta, node_info), &out)) return out;
  out.fit = out.reasons.empty();
  return out;
}

}  // namespace unicorv::plugin::pkg::scheduler::algorithm::predicates
