// The node's statistics summary: the node's CPU, memory, network and file
// systems, the runtime's image file system, the agent's system containers
// and, per pod, its containers, network and volumes. Every figure is
// optional: an absent one was not measured and is left out of the JSON.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "machinery/apis/meta/v1/time.h"
#include "machinery/reflect/type.h"

namespace unicorv::pkg::corvlet::stats {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;

struct CPUStats {
  metav1::Time Time;
  std::optional<uint64_t> UsageNanoCores, UsageCoreNanoSeconds;
  bool operator==(const CPUStats&) const = default;
};
UNICORV_DECLARE_RECORD(CPUStats);

struct MemoryStats {
  metav1::Time Time;
  std::optional<uint64_t> AvailableBytes, UsageBytes, WorkingSetBytes, RSSBytes, PageFaults, MajorPageFaults;
  bool operator==(const MemoryStats&) const = default;
};
UNICORV_DECLARE_RECORD(MemoryStats);

struct NetworkStats {
  metav1::Time Time;
  std::optional<uint64_t> RxBytes, RxErrors, TxBytes, TxErrors;
  bool operator==(const NetworkStats&) const = default;
};
UNICORV_DECLARE_RECORD(NetworkStats);

struct FsStats {
  metav1::Time Time;
  std::optional<uint64_t> AvailableBytes, CapacityBytes, UsedBytes, InodesFree, Inodes, InodesUsed;
  bool operator==(const FsStats&) const = default;
};
UNICORV_DECLARE_RECORD(FsStats);

struct RuntimeStats {
  std::optional<FsStats> ImageFs;
  bool operator==(const RuntimeStats&) const = default;
};
UNICORV_DECLARE_RECORD(RuntimeStats);

struct UserDefinedMetricDescriptor {
  std::string Name;
  std::string Type;  // "gauge", "cumulative", "delta"
  std::string Units;
  std::map<std::string, std::string> Labels;
  bool operator==(const UserDefinedMetricDescriptor&) const = default;
};
UNICORV_DECLARE_RECORD(UserDefinedMetricDescriptor);

struct UserDefinedMetric {
  UserDefinedMetricDescriptor Descriptor;  // inline in the JSON
  metav1::Time Time;
  double Value = 0;
  bool operator==(const UserDefinedMetric&) const = default;
};
UNICORV_DECLARE_RECORD(UserDefinedMetric);

struct ContainerStats {
  std::string Name;
  metav1::Time StartTime;
  std::optional<CPUStats> CPU;
  std::optional<MemoryStats> Memory;
  std::optional<FsStats> Rootfs, Logs;
  std::vector<UserDefinedMetric> UserDefinedMetrics;
  bool operator==(const ContainerStats&) const = default;
};
UNICORV_DECLARE_RECORD(ContainerStats);

struct NodeStats {
  std::string NodeName;
  std::vector<ContainerStats> SystemContainers;
  metav1::Time StartTime;
  std::optional<CPUStats> CPU;
  std::optional<MemoryStats> Memory;
  std::optional<NetworkStats> Network;
  std::optional<FsStats> Fs;
  std::optional<RuntimeStats> Runtime;
  bool operator==(const NodeStats&) const = default;
};
UNICORV_DECLARE_RECORD(NodeStats);

// A volume's figures (inline in the JSON) and its name in the pod.
struct VolumeStat {
  FsStats Fs;
  std::string Name;
  bool operator==(const VolumeStat&) const = default;
};
UNICORV_DECLARE_RECORD(VolumeStat);

struct PodReference {
  std::string Name, Namespace, UID;
  bool operator==(const PodReference&) const = default;
  auto operator<=>(const PodReference&) const = default;
};
UNICORV_DECLARE_RECORD(PodReference);

struct PodStats {
  PodReference PodRef;
  metav1::Time StartTime;
  std::vector<ContainerStats> Containers;
  std::optional<NetworkStats> Network;
  std::vector<VolumeStat> VolumeStats;
  bool operator==(const PodStats&) const = default;
};
UNICORV_DECLARE_RECORD(PodStats);

struct Summary {
  NodeStats Node;
  std::vector<PodStats> Pods;
  bool operator==(const Summary&) const = default;
};
UNICORV_DECLARE_RECORD(Summary);

}  // namespace unicorv::pkg::corvlet::stats
