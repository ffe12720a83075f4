/*
 * Keeps one node's totals in step with the pods placed on it. CalculateResource reduces a pod to
 * amounts, which AddPod adds and RemovePod subtracts, both through the clamping helpers, while
 * host ports are counted per user and pods with affinity go into a second list. SetNode and
 * RemoveNode touch only what comes from the node object. Each successful change raises the
 * generation by one, so a holder of a clone can tell that the source has moved on. The affinity
 * functions combine a pod's spec with its annotation and decide which pods enter the second list.
 */
#include "plugin/pkg/scheduler/schedulercache/node_info.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/features/features.h"
#include "plugin/pkg/scheduler/algorithm/priorities/util/util.h"

namespace unicorv::plugin::pkg::scheduler::schedulercache {

namespace api = ::unicorv::pkg::api;
namespace resource = ::unicorv::machinery::api::resource;
namespace putil = algorithm::priorities::util;

namespace {

// Pressure status after RemoveNode; before a first SetNode the text is empty instead.
constexpr char kUnknown[] = "Unknown";

// Whether the affinity annotation is to be read: present, and the gate on.
// The cheap test first: this runs for every pod on every node of a pass.
bool AffinityAnnotated(const v1::Pod& pod) {
  return pod.ObjectMeta.Annotations.contains(api::kAffinityAnnotationKey) &&
         ::unicorv::pkg::features::ProcessFeatureGate().Enabled(::unicorv::pkg::features::kAffinityInAnnotations);
}

// Calls f once per port entry, so a host port named twice in one pod is passed twice. Adding and
// removing both go through here, which keeps their counts equal. Entries with host port 0 ask for
// none and are skipped.
template <typename F>
void ForEachHostPort(const v1::Pod& pod, F f) {
  for (const auto& c : pod.Spec.Containers) {
    for (const auto& p : c.Ports) {
      if (p.HostPort != 0) f(p.HostPort);
    }
  }
}

}  // namespace

bool IsOpaqueIntResourceName(const std::string& name) { return name.starts_with(api::kResourceOpaqueIntPrefix); }

v1::ResourceList Resource::ResourceList() const {
  v1::ResourceList out;
  out[api::kResourceCPU] = resource::Quantity::FromMilli(MilliCPU, resource::Format::kDecimalSI);
  out[api::kResourceMemory] = resource::Quantity::FromInt(Memory, resource::Format::kBinarySI);
  out[api::kResourceNvidiaGPU] = resource::Quantity::FromInt(NvidiaGPU, resource::Format::kDecimalSI);
  out[api::kResourceStorageOverlay] = resource::Quantity::FromInt(StorageOverlay, resource::Format::kBinarySI);
  out[api::kResourceStorageScratch] = resource::Quantity::FromInt(StorageScratch, resource::Format::kBinarySI);
  for (const auto& [name, v] : OpaqueIntResources) out[name] = resource::Quantity::FromInt(v, resource::Format::kDecimalSI);
  return out;
}

// Cpu is read in thousandths, so "250m" counts 250; the other amounts are read as whole values.
// Names matching no branch, scratch storage requests among them, add nothing.
PodResources CalculateResource(const v1::Pod& pod) {
  PodResources r;
  for (const auto& c : pod.Spec.Containers) {
    for (const auto& [name, q] : c.Resources.Requests) {
      if (name == api::kResourceCPU) {
        r.requested.MilliCPU = AddAmounts(r.requested.MilliCPU, q.MilliValue());
      } else if (name == api::kResourceMemory) {
        r.requested.Memory = AddAmounts(r.requested.Memory, q.Value());
      } else if (name == api::kResourceNvidiaGPU) {
        r.requested.NvidiaGPU = AddAmounts(r.requested.NvidiaGPU, q.Value());
      } else if (name == api::kResourceStorageOverlay) {
        r.requested.StorageOverlay = AddAmounts(r.requested.StorageOverlay, q.Value());
      } else if (IsOpaqueIntResourceName(name)) {
        r.requested.AddOpaque(name, q.Value());
      }
    }
    // Asked per container and not per pod, because the defaults apply to each container: two
    // containers without requests add the default twice.
    auto [cpu, mem] = putil::GetNonzeroRequests(c.Resources.Requests);
    r.nonzero_milli_cpu = AddAmounts(r.nonzero_milli_cpu, cpu);
    r.nonzero_memory = AddAmounts(r.nonzero_memory, mem);
  }
  for (const auto& v : pod.Spec.Volumes) {
    const auto& ed = v.VolumeSource.EmptyDir;
    // Volumes on the memory medium take no scratch space. A volume without a size limit adds 0.
    if (ed && ed->Medium != api::kStorageMediumMemory) {
      r.requested.StorageScratch = AddAmounts(r.requested.StorageScratch, ed->SizeLimit ? ed->SizeLimit->Value() : 0);
    }
  }
  return r;
}

std::string GetPodKey(const v1::Pod& pod) {
  if (pod.ObjectMeta.Namespace.empty()) return pod.ObjectMeta.Name;
  return pod.ObjectMeta.Namespace + "/" + pod.ObjectMeta.Name;
}

// Works by whole parts: a part present in the spec wins and is not mixed with the annotation's. A
// spec with only NodeAffinity and an annotation with only PodAntiAffinity give a result with both.
std::optional<v1::Affinity> ReconcileAffinity(const v1::Pod& pod) {
  std::optional<v1::Affinity> affinity = pod.Spec.Affinity;
  if (!AffinityAnnotated(pod)) return affinity;
  std::optional<v1::Affinity> annotated;
  // A parse error is dropped here and leaves `annotated` empty, so the pod falls back to its
  // spec's affinity, or to none.
  if (auto r = api::helper::GetAffinityFromPodAnnotations(pod.ObjectMeta.Annotations); r.ok()) annotated = *r;
  if (!affinity) return annotated;
  if (!annotated) return affinity;
  if (!affinity->NodeAffinity) affinity->NodeAffinity = annotated->NodeAffinity;
  if (!affinity->PodAffinity) affinity->PodAffinity = annotated->PodAffinity;
  if (!affinity->PodAntiAffinity) affinity->PodAntiAffinity = annotated->PodAntiAffinity;
  return affinity;
}

// The result points into the pod or into `*merged`, so both must outlive its use. Without an
// annotation to read, `*merged` is left as it was; callers should go by the returned pointer
// alone.
const v1::Affinity* EffectiveAffinity(const v1::Pod& pod, std::optional<v1::Affinity>* merged) {
  if (!AffinityAnnotated(pod)) return pod.Spec.Affinity ? &*pod.Spec.Affinity : nullptr;
  *merged = ReconcileAffinity(pod);
  return *merged ? &**merged : nullptr;
}

bool HasPodAffinityConstraints(const v1::Pod& pod) {
  const auto& a = pod.Spec.Affinity;
  // Merging never clears a part of the spec, so a hit here is final and spares parsing the
  // annotation.
  if (a && (a->PodAffinity || a->PodAntiAffinity)) return true;
  if (!AffinityAnnotated(pod)) return false;
  auto r = ReconcileAffinity(pod);
  return r && (r->PodAffinity || r->PodAntiAffinity);
}

NodeInfo::NodeInfo(const std::vector<PodRef>& pods) {
  for (const auto& p : pods) AddPod(p);
}

std::string NodeInfo::MemoryPressureCondition() const {
  return memory_pressure_condition_;
}
std::string NodeInfo::DiskPressureCondition() const { return disk_pressure_condition_; }

// The clone starts at the source's generation and counts its own changes from there.
std::shared_ptr<NodeInfo> NodeInfo::Clone() const { return std::make_shared<NodeInfo>(*this); }

std::string NodeInfo::String() const {
  std::vector<std::string> names;
  names.reserve(pods_.size());
  for (const auto& p : pods_) names.push_back(p->ObjectMeta.Name);
  // Each record and map with its type name, as the port map below.
  auto res = [](const Resource& r) {
    std::string opaque = "map[v1.ResourceName]int64(nil)";
    if (!r.OpaqueIntResources.empty()) {
      std::vector<std::string> entries;
      for (const auto& [name, v] : r.OpaqueIntResources) {
        entries.push_back(fmt::format("{}:{}", base::strings::Quote(name), v));
      }
      opaque = fmt::format("map[v1.ResourceName]int64{{{}}}", fmt::join(entries, ", "));
    }
    return fmt::format(
        "schedulercache.Resource{{MilliCPU:{}, Memory:{}, NvidiaGPU:{}, StorageScratch:{}, StorageOverlay:{}, "
        "OpaqueIntResources:{}}}",
        r.MilliCPU, r.Memory, r.NvidiaGPU, r.StorageScratch, r.StorageOverlay, opaque);
  };
  std::vector<std::string> ports;
  // Freed ports are still in the map and print as false, for example 80:false. Map order makes the
  // text stable.
  for (const auto& [p, used] : used_ports_) ports.push_back(fmt::format("{}:{}", p, used));
  return fmt::format("&NodeInfo{{Pods:[{}], RequestedResource:{}, NonZeroRequest: {}, UsedPort: map[int]bool{{{}}}}}",
                     fmt::join(names, " "), res(requested_resource_), res(nonzero_request_), fmt::join(ports, ", "));
}

// The node must not be null, as it is read at once. Amounts are overwritten name by name, while
// the taints are replaced as a whole.
base::Status NodeInfo::SetNode(NodeRef node) {
  node_ = std::move(node);
  for (const auto& [name, q] : node_->Status.Allocatable) {
    if (name == api::kResourceCPU) {
      allocatable_resource_.MilliCPU = q.MilliValue();
    } else if (name == api::kResourceMemory) {
      allocatable_resource_.Memory = q.Value();
    } else if (name == api::kResourceNvidiaGPU) {
      allocatable_resource_.NvidiaGPU = q.Value();
    } else if (name == api::kResourcePods) {
      allowed_pod_number_ = q.Value();
    } else if (name == api::kResourceStorageOverlay) {
      allocatable_resource_.StorageOverlay = q.Value();
    } else if (name == api::kResourceStorageScratch) {
      allocatable_resource_.StorageScratch = q.Value();
    } else if (IsOpaqueIntResourceName(name)) {
      allocatable_resource_.SetOpaque(name, q.Value());
    }
  }
  taints_ = node_->Spec.Taints;
  // The last condition of a type wins. A node without the condition leaves the earlier text in
  // place.
  for (const auto& c : node_->Status.Conditions) {
    if (c.Type == api::kNodeMemoryPressure) {
      memory_pressure_condition_ = c.Status;
    } else if (c.Type == api::kNodeDiskPressure) {
      disk_pressure_condition_ = c.Status;
    }
  }
  generation_++;
  return {};
}

base::Status NodeInfo::RemoveNode() {
  node_.reset();
  // Clearing everything means a later SetNode starts from zero, whereas SetNode over an existing
  // node keeps amounts that the new one does not list.
  allocatable_resource_ = Resource();
  allowed_pod_number_ = 0;
  taints_.clear();
  taints_err_ = base::Status();
  memory_pressure_condition_ = kUnknown;
  disk_pressure_condition_ = kUnknown;
  generation_++;
  return {};
}

// There is no check for duplicates: a pod added twice is listed and counted twice, so the caller
// must know what is already placed.
void NodeInfo::AddPod(PodRef pod) {
  auto r = CalculateResource(*pod);
  requested_resource_.MilliCPU = AddAmounts(requested_resource_.MilliCPU, r.requested.MilliCPU);
  requested_resource_.Memory = AddAmounts(requested_resource_.Memory, r.requested.Memory);
  requested_resource_.NvidiaGPU = AddAmounts(requested_resource_.NvidiaGPU, r.requested.NvidiaGPU);
  requested_resource_.StorageOverlay = AddAmounts(requested_resource_.StorageOverlay, r.requested.StorageOverlay);
  requested_resource_.StorageScratch = AddAmounts(requested_resource_.StorageScratch, r.requested.StorageScratch);
  for (const auto& [name, v] : r.requested.OpaqueIntResources) requested_resource_.AddOpaque(name, v);
  nonzero_request_.MilliCPU = AddAmounts(nonzero_request_.MilliCPU, r.nonzero_milli_cpu);
  nonzero_request_.Memory = AddAmounts(nonzero_request_.Memory, r.nonzero_memory);
  ForEachHostPort(*pod, [&](int32_t port) {
    port_users_[port]++;
    used_ports_[port] = true;
  });
  if (HasPodAffinityConstraints(*pod)) pods_with_affinity_.push_back(pod);
  // The move comes last because the steps above still read `pod`; the affinity list has taken its
  // own reference by then.
  pods_.push_back(std::move(pod));
  generation_++;
}

base::Status NodeInfo::RemovePod(const v1::Pod& pod) {
  const std::string key = GetPodKey(pod);
  // Searches by key and does not evaluate the affinity again, so an entry is found even if the
  // feature gate has changed since the pod was added. A pod in this list is also in `pods_`, so a
  // failing call has removed nothing here.
  for (size_t i = 0; i < pods_with_affinity_.size(); i++) {
    if (GetPodKey(*pods_with_affinity_[i]) == key) {
      pods_with_affinity_[i] = pods_with_affinity_.back();
      pods_with_affinity_.pop_back();
      break;
    }
  }
  for (size_t i = 0; i < pods_.size(); i++) {
    if (GetPodKey(*pods_[i]) != key) continue;
    // Fills the gap with the last entry, which avoids shifting but changes the order: removing a
    // from [a, b, c] leaves [c, b]. `pod` is still read afterwards, so the caller must hold it
    // independently of this list.
    pods_[i] = pods_.back();
    pods_.pop_back();
    auto r = CalculateResource(pod);
    requested_resource_.MilliCPU = SubAmounts(requested_resource_.MilliCPU, r.requested.MilliCPU);
    requested_resource_.Memory = SubAmounts(requested_resource_.Memory, r.requested.Memory);
    requested_resource_.NvidiaGPU = SubAmounts(requested_resource_.NvidiaGPU, r.requested.NvidiaGPU);
    requested_resource_.StorageOverlay = SubAmounts(requested_resource_.StorageOverlay, r.requested.StorageOverlay);
    requested_resource_.StorageScratch = SubAmounts(requested_resource_.StorageScratch, r.requested.StorageScratch);
    // The name stays in the map at its reduced amount, even at zero, and equality of two Resources
    // sees that entry.
    for (const auto& [name, v] : r.requested.OpaqueIntResources) requested_resource_.SubOpaque(name, v);
    nonzero_request_.MilliCPU = SubAmounts(nonzero_request_.MilliCPU, r.nonzero_milli_cpu);
    nonzero_request_.Memory = SubAmounts(nonzero_request_.Memory, r.nonzero_memory);
    ForEachHostPort(pod, [&](int32_t port) {
      auto it = port_users_.find(port);
      // With two users of port 80 the first removal lowers the count to 1 and returns, so the port
      // stays taken; the second erases the count and marks the port false.
      if (it != port_users_.end() && --it->second > 0) return;
      if (it != port_users_.end()) port_users_.erase(it);
      used_ports_[port] = false;
    });
    generation_++;
    return {};
  }
  return base::NotFound(fmt::format("no corresponding pod {} in pods of node {}", pod.ObjectMeta.Name,
                                    node_ ? node_->ObjectMeta.Name : std::string()));
}

}  // namespace unicorv::plugin::pkg::scheduler::schedulercache
