// NodeInfo: the per-node aggregate every scheduling decision reads: the node
// object, the pods placed on it (assumed or confirmed) and running totals of
// their requests, host ports and affinity, with what the node offers.
//
//   NodeInfo info({pod_a, pod_b});   // generation 2
//   info.SetNode(node);
//   auto copy = info.Clone();        // for readers on other threads
//
// Thread safety: none of its own. Whoever owns an aggregate serialises its
// changes (the scheduler cache under its lock); concurrent readers work on
// clones. Pods and the node are shared, immutable records.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/api/v1/types.h"

namespace unicorv::plugin::pkg::scheduler::schedulercache {

namespace v1 = ::unicorv::pkg::api::v1;

using PodRef = std::shared_ptr<const v1::Pod>;
using NodeRef = std::shared_ptr<const v1::Node>;

// A pod's amount takes up to 2^63 - 1 (a user's request): sums and
// differences of amounts are held at the ends of the range.
inline int64_t AddAmounts(int64_t a, int64_t b) {
  using limits = std::numeric_limits<int64_t>;
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? limits::max() : limits::min();
  return r;
}
inline int64_t SubAmounts(int64_t a, int64_t b) {
  using limits = std::numeric_limits<int64_t>;
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? limits::max() : limits::min();
  return r;
}

// Resource amounts in their units: thousandths of a core, bytes, counts.
struct Resource {
  int64_t MilliCPU = 0;
  int64_t Memory = 0;
  int64_t NvidiaGPU = 0;
  int64_t StorageScratch = 0;
  int64_t StorageOverlay = 0;
  // Opaque integer resources by full name; empty until the first is set.
  std::map<std::string, int64_t> OpaqueIntResources;

  // The five named amounts always, plus one entry per opaque resource.
  v1::ResourceList ResourceList() const;
  Resource Clone() const { return *this; }
  void AddOpaque(const std::string& name, int64_t quantity) {
    OpaqueIntResources[name] = AddAmounts(OpaqueIntResources[name], quantity);
  }
  void SubOpaque(const std::string& name, int64_t quantity) {
    OpaqueIntResources[name] = SubAmounts(OpaqueIntResources[name], quantity);
  }
  void SetOpaque(const std::string& name, int64_t quantity) { OpaqueIntResources[name] = quantity; }
  bool operator==(const Resource&) const = default;
};

// True for names under the opaque integer resource prefix (the prefix alone too).
bool IsOpaqueIntResourceName(const std::string& name);

class NodeInfo {
 public:
  // An aggregate holding these pods, in order; its generation is their number.
  explicit NodeInfo(const std::vector<PodRef>& pods = {});

  const NodeRef& Node() const { return node_; }
  const std::vector<PodRef>& Pods() const { return pods_; }
  const std::vector<PodRef>& PodsWithAffinity() const { return pods_with_affinity_; }
  // Host port -> in use. A removed pod leaves its ports false only when no
  // other pod on the node still uses them.
  const std::map<int32_t, bool>& UsedPorts() const { return used_ports_; }
  int64_t AllowedPodNumber() const { return allowed_pod_number_; }
  const std::vector<v1::Taint>& Taints() const { return taints_; }
  // The error of taint reading; always OK in this system.
  const base::Status& TaintsErr() const { return taints_err_; }
  // Status text of the node's pressure conditions: empty until a node
  // carrying the condition is set, "Unknown" once the node is removed.
  std::string MemoryPressureCondition() const;
  std::string DiskPressureCondition() const;
  const Resource& RequestedResource() const { return requested_resource_; }
  // Requests with the defaults of containers that name no cpu or memory;
  // only MilliCPU and Memory are kept.
  const Resource& NonZeroRequest() const { return nonzero_request_; }
  const Resource& AllocatableResource() const { return allocatable_resource_; }
  int64_t Generation() const { return generation_; }

  // A copy for concurrent readers: new lists and maps, shared pods and node.
  std::shared_ptr<NodeInfo> Clone() const;
  std::string String() const;

  // Takes the node's allocatable amounts, pod count, taints and pressure
  // conditions. Amounts the node no longer lists keep their earlier values.
  base::Status SetNode(NodeRef node);
  // Forgets the node and what came from it; the pods and totals stay, since
  // pod removals may still arrive.
  base::Status RemoveNode();

  // Only the aggregate's owner (the scheduler cache) calls these.
  void AddPod(PodRef pod);
  // Fails, changing nothing, when the pod is not on the node.
  base::Status RemovePod(const v1::Pod& pod);

 private:
  NodeRef node_;
  std::vector<PodRef> pods_;
  std::vector<PodRef> pods_with_affinity_;
  std::map<int32_t, bool> used_ports_;
  // How many placed pods use each host port: a port is free only at zero.
  std::map<int32_t, int32_t> port_users_;
  Resource requested_resource_;
  Resource nonzero_request_;
  Resource allocatable_resource_;
  int64_t allowed_pod_number_ = 0;
  std::vector<v1::Taint> taints_;
  base::Status taints_err_;
  std::string memory_pressure_condition_;
  std::string disk_pressure_condition_;
  int64_t generation_ = 0;
};

// namespace/name, or the name alone without namespace.
std::string GetPodKey(const v1::Pod& pod);

// A pod's requests summed over its regular containers (init containers not
// counted), with scratch storage from its non-memory empty-dir volumes, and
// the non-zero cpu and memory sums.
struct PodResources {
  Resource requested;
  int64_t nonzero_milli_cpu = 0;
  int64_t nonzero_memory = 0;
};
PodResources CalculateResource(const v1::Pod& pod);

// The pod's effective affinity: its spec's, completed from the annotation
// "scheduler.alpha.corvane.internal/affinity" when the "AffinityInAnnotations"
// gate is on. Always a copy: the pod, shared between threads, is never written.
std::optional<v1::Affinity> ReconcileAffinity(const v1::Pod& pod);

// The same without copying when there is nothing to merge: the spec's own
// affinity (or null), else the merged copy placed in `*merged`.
const v1::Affinity* EffectiveAffinity(const v1::Pod& pod, std::optional<v1::Affinity>* merged);

// Whether the effective affinity has pod affinity or pod anti-affinity.
bool HasPodAffinityConstraints(const v1::Pod& pod);

}  // namespace unicorv::plugin::pkg::scheduler::schedulercache
