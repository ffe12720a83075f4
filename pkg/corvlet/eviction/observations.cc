/*
 * Turns one statistics summary into observations per eviction signal, each pairing a capacity with
 * what is left of it. Measured signals come straight from the node figures and are left out when a
 * figure is missing. Allocatable signals are computed as capacity less reservation less the usage
 * of pods, using the same per-pod sums that are exposed to other callers.
 */
#include "pkg/corvlet/eviction/observations.h"

#include <algorithm>

#include "base/log.h"

namespace unicorv::pkg::corvlet::eviction {
namespace {

using ::unicorv::machinery::api::resource::Format;

// Also wraps inode counts, which then carry the binary format although they are not bytes.
Quantity Bytes(uint64_t n) { return Quantity::FromInt(static_cast<int64_t>(n), Format::kBinarySI); }
Quantity Zero() { return Bytes(0); }
// A missing statistic adds nothing, so it counts as zero in the sums.
void AddTo(Quantity& q, const std::optional<uint64_t>& n) {
  if (n) q.Add(Bytes(*n));
}

bool Has(const FsStatsTypes& l, std::string_view c) { return std::find(l.begin(), l.end(), c) != l.end(); }

struct Allocatable {
  Quantity capacity, allocatable;
};
// Without a capacity entry there is no result and the caller omits the signal; without a
// reservation the allocatable amount equals the capacity.
std::optional<Allocatable> GetResourceAllocatable(const ResourceList& capacity, const ResourceList& reservation,
                                                  const std::string& resource) {
  auto it = capacity.find(resource);
  if (it == capacity.end()) {
    base::LogError("Could not find capacity information for resource {}", resource);
    return std::nullopt;
  }
  Allocatable a{it->second, it->second};
  if (auto r = reservation.find(resource); r != reservation.end()) a.allocatable.Sub(r->second);
  return a;
}

}  // namespace

// If two entries share a UID, the later one wins. Copies of the object share one immutable map.
StatsFunc::StatsFunc(const std::vector<stats::PodStats>& pods) {
  auto m = std::make_shared<std::unordered_map<std::string, stats::PodStats>>();
  for (const auto& p : pods) (*m)[p.PodRef.UID] = p;
  by_uid_ = std::move(m);
}

// The returned pointer refers into the shared map and stays valid only while some copy of this
// object holds it. Null means the pod has no statistics, or that the object was
// default-constructed.
const stats::PodStats* StatsFunc::operator()(const v1::Pod& pod) const {
  if (!by_uid_) return nullptr;
  auto it = by_uid_->find(pod.ObjectMeta.UID);
  return it == by_uid_->end() ? nullptr : &it->second;
}

ResourceList PodMemoryUsage(const stats::PodStats& s) {
  Quantity memory = Zero(), disk = Zero();
  for (const auto& c : s.Containers) {
    if (c.Rootfs) AddTo(disk, c.Rootfs->UsedBytes);
    if (c.Logs) AddTo(disk, c.Logs->UsedBytes);
    if (c.Memory) AddTo(memory, c.Memory->WorkingSetBytes);
  }
  return {{"memory", memory}, {kResourceDisk, disk}};
}

std::vector<std::string> LocalVolumeNames(const v1::Pod& pod) {
  std::vector<std::string> out;
  for (const auto& v : pod.Spec.Volumes) {
    const auto& s = v.VolumeSource;
    // An empty dir with medium "Memory" is left out because it takes no disk space.
    if (s.HostPath || (s.EmptyDir && s.EmptyDir->Medium != "Memory") || s.ConfigMap || s.GitRepo)
      out.push_back(v.Name);
  }
  return out;
}

// The overlay sum repeats the root file system bytes already in the disk sum, so a caller can
// subtract them again. It stays zero unless the root class is requested.
ResourceList PodDiskUsage(const stats::PodStats& s, const v1::Pod& pod, const FsStatsTypes& classes) {
  Quantity disk = Zero(), inodes = Zero(), overlay = Zero();
  for (const auto& c : s.Containers) {
    if (Has(classes, kFsStatsRoot) && c.Rootfs) {
      AddTo(disk, c.Rootfs->UsedBytes);
      AddTo(inodes, c.Rootfs->InodesUsed);
      AddTo(overlay, c.Rootfs->UsedBytes);
    }
    if (Has(classes, kFsStatsLogs) && c.Logs) {
      AddTo(disk, c.Logs->UsedBytes);
      AddTo(inodes, c.Logs->InodesUsed);
    }
  }
  if (Has(classes, kFsStatsLocalVolumeSource)) {
    for (const auto& name : LocalVolumeNames(pod)) {
      auto it = std::find_if(s.VolumeStats.begin(), s.VolumeStats.end(),
                             [&](const stats::VolumeStat& v) { return v.Name == name; });
      // A volume in the spec may have no statistics entry; it then contributes nothing.
      if (it == s.VolumeStats.end()) continue;
      AddTo(disk, it->Fs.UsedBytes);
      AddTo(inodes, it->Fs.InodesUsed);
    }
  }
  return {{kResourceDisk, disk}, {kResourceInodes, inodes}, {kResourceOverlay, overlay}};
}

base::Result<Observations> MakeSignalObservations(SummaryProvider& summary_provider, CapacityProvider& capacity,
                                                  const std::vector<const v1::Pod*>& pods,
                                                  bool dedicated_image_fs) {
  UNICORV_ASSIGN_OR_RETURN(stats::Summary summary, summary_provider.Get());
  Observations out{.stats = StatsFunc(summary.Pods)};
  auto& obs = out.signals;
  const auto& node = summary.Node;
  if (node.Memory && node.Memory->AvailableBytes && node.Memory->WorkingSetBytes) {
    // Capacity is derived rather than read: 2 GiB available plus a 6 GiB working set gives 8 GiB.
    obs[kSignalMemoryAvailable] = {
        .capacity = Bytes(*node.Memory->AvailableBytes + *node.Memory->WorkingSetBytes),
        .available = Bytes(*node.Memory->AvailableBytes),
        .time = node.Memory->Time};
  }
  if (node.Fs) {
    const auto& fs = *node.Fs;
    if (fs.AvailableBytes && fs.CapacityBytes)
      obs[kSignalNodeFsAvailable] = {Bytes(*fs.CapacityBytes), Bytes(*fs.AvailableBytes), fs.Time};
    if (fs.InodesFree && fs.Inodes)
      obs[kSignalNodeFsInodesFree] = {Bytes(*fs.Inodes), Bytes(*fs.InodesFree), fs.Time};
  }
  if (node.Runtime && node.Runtime->ImageFs) {
    const auto& fs = *node.Runtime->ImageFs;
    if (fs.AvailableBytes && fs.CapacityBytes) {
      obs[kSignalImageFsAvailable] = {Bytes(*fs.CapacityBytes), Bytes(*fs.AvailableBytes), fs.Time};
      // Image inodes are reported only when the byte figures are present too, whereas the node
      // file system checks the two independently.
      if (fs.InodesFree && fs.Inodes)
        obs[kSignalImageFsInodesFree] = {Bytes(*fs.Inodes), Bytes(*fs.InodesFree), fs.Time};
    }
  }
  ResourceList cap = capacity.GetCapacity();
  ResourceList reservation = capacity.GetNodeAllocatableReservation();
  if (auto a = GetResourceAllocatable(cap, reservation, "memory")) {
    // Subtracts every pod in the summary, whether or not it appears in pods. With 8 GiB capacity,
    // 1 GiB reserved and 7.5 GiB in use, the result is -0.5 GiB.
    for (const auto& p : summary.Pods) a->allocatable.Sub(PodMemoryUsage(p)["memory"]);
    obs[kSignalAllocatableMemoryAvailable] = {a->capacity, a->allocatable, {}};
  }
  if (auto a = GetResourceAllocatable(cap, reservation, api::kResourceStorageScratch)) {
    for (const v1::Pod* pod : pods) {
      const stats::PodStats* s = out.stats(*pod);
      // A pod without statistics is treated as using no storage.
      if (s == nullptr) continue;
      ResourceList usage = PodDiskUsage(*s, *pod, {kFsStatsLogs, kFsStatsLocalVolumeSource, kFsStatsRoot});
      Quantity used = usage[kResourceDisk];
      // With a separate image file system, root file system usage is not charged to the node's
      // storage. For 3 GiB root, 1 GiB logs and 2 GiB volumes, disk is 6 and overlay 3, so 3 GiB
      // is charged.
      if (dedicated_image_fs) used.Sub(usage[kResourceOverlay]);
      a->allocatable.Sub(used);
    }
    obs[kSignalAllocatableNodeFsAvailable] = {a->capacity, a->allocatable, {}};
  }
  return out;
}

}  // namespace unicorv::pkg::corvlet::eviction
