// The statistics collector's records: a container's reference (its cgroup
// name, aliases and labels), its specification, its samples, the request
// for them, and the machine and file-system records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "machinery/apis/meta/v1/time.h"
#include "machinery/reflect/type.h"

namespace unicorv::pkg::corvlet::statscollector {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;

struct ContainerReference {
  std::string Id;
  std::string Name;  // the cgroup path, "/" for the root
  std::vector<std::string> Aliases;
  std::string Namespace;
  std::map<std::string, std::string> Labels;
  bool operator==(const ContainerReference&) const = default;
};
UNICORV_DECLARE_RECORD(ContainerReference);

struct MetricSpec {
  std::string Name;
  std::string Type;    // "gauge", "cumulative", "delta"
  std::string Format;  // "int" or "float"
  std::string Units;
  bool operator==(const MetricSpec&) const = default;
};
UNICORV_DECLARE_RECORD(MetricSpec);

struct MemorySpec {
  uint64_t Limit = 0;
  bool operator==(const MemorySpec&) const = default;
};
UNICORV_DECLARE_RECORD(MemorySpec);

struct ContainerSpec {
  metav1::Time CreationTime;
  std::vector<std::string> Aliases;
  std::map<std::string, std::string> Labels;
  bool HasCpu = false;
  bool HasMemory = false;
  MemorySpec Memory;
  bool HasNetwork = false;
  bool HasFilesystem = false;
  std::vector<MetricSpec> CustomMetrics;
  std::string Image;
  bool operator==(const ContainerSpec&) const = default;
};
UNICORV_DECLARE_RECORD(ContainerSpec);

struct CpuUsage {
  uint64_t Total = 0;  // nanoseconds, cumulative
  bool operator==(const CpuUsage&) const = default;
};
UNICORV_DECLARE_RECORD(CpuUsage);

struct CpuStats {
  CpuUsage Usage;
  bool operator==(const CpuStats&) const = default;
};
UNICORV_DECLARE_RECORD(CpuStats);

struct MemoryData {
  uint64_t Pgfault = 0, Pgmajfault = 0;
  bool operator==(const MemoryData&) const = default;
};
UNICORV_DECLARE_RECORD(MemoryData);

struct MemoryStats {
  uint64_t Usage = 0, WorkingSet = 0, RSS = 0;
  MemoryData ContainerData;  // the cgroup's own counters, not its children's
  bool operator==(const MemoryStats&) const = default;
};
UNICORV_DECLARE_RECORD(MemoryStats);

struct InterfaceStats {
  std::string Name;
  uint64_t RxBytes = 0, RxErrors = 0, TxBytes = 0, TxErrors = 0;
  bool operator==(const InterfaceStats&) const = default;
};
UNICORV_DECLARE_RECORD(InterfaceStats);

struct NetworkStats {
  std::vector<InterfaceStats> Interfaces;
  bool operator==(const NetworkStats&) const = default;
};
UNICORV_DECLARE_RECORD(NetworkStats);

struct FsUsage {
  std::optional<uint64_t> TotalUsageBytes, BaseUsageBytes, InodeUsage;
  bool operator==(const FsUsage&) const = default;
};
UNICORV_DECLARE_RECORD(FsUsage);

struct MetricVal {
  metav1::Time Timestamp;
  int64_t IntValue = 0;
  double FloatValue = 0;
  bool operator==(const MetricVal&) const = default;
};
UNICORV_DECLARE_RECORD(MetricVal);

// One sample of a cgroup.
struct ContainerStats {
  metav1::Time Timestamp;
  std::optional<CpuStats> Cpu;
  // Nanocores over the interval since the previous sample; absent on the
  // first sample of a cgroup.
  std::optional<uint64_t> CpuInstUsage;
  std::optional<MemoryStats> Memory;
  std::optional<NetworkStats> Network;
  std::optional<FsUsage> Filesystem;
  std::map<std::string, std::vector<MetricVal>> CustomMetrics;
  bool operator==(const ContainerStats&) const = default;
};
UNICORV_DECLARE_RECORD(ContainerStats);

// The first form: the reference, the direct sub-containers, the
// specification and the samples (newest last).
struct ContainerInfo {
  ContainerReference Ref;  // inline in the JSON
  std::vector<ContainerReference> Subcontainers;
  ContainerSpec Spec;
  std::vector<ContainerStats> Stats;
  bool operator==(const ContainerInfo&) const = default;
};
UNICORV_DECLARE_RECORD(ContainerInfo);

// The second form: the specification and the samples, oldest first.
struct ContainerInfoV2 {
  ContainerSpec Spec;
  std::vector<ContainerStats> Stats;
  bool operator==(const ContainerInfoV2&) const = default;
};

// How many of the newest samples, optionally inside a time window.
struct ContainerInfoRequest {
  int NumStats = 60;
  std::optional<metav1::Time> Start, End;
};

struct RequestOptions {
  std::string IdType = "name";
  int Count = 1;
  bool Recursive = false;
};

struct FsInfo {
  std::string Device, Mountpoint;
  uint64_t Capacity = 0, Available = 0, Usage = 0;
  std::vector<std::string> Labels;
  std::optional<uint64_t> Inodes, InodesFree;
  bool operator==(const FsInfo&) const = default;
};

// The cloud a machine record names when none was detected, and bare metal.
inline constexpr char kUnknownCloud[] = "Unknown";
inline constexpr char kBaremetalCloud[] = "Baremetal";

struct MachineInfo {
  int NumCores = 0;
  uint64_t MemoryCapacity = 0;
  std::string MachineID, SystemUUID, BootID;
  // The cloud the machine runs in and its instance there. The collector
  // detects none (detection would ask a provider's metadata service).
  std::string CloudProvider = kUnknownCloud, InstanceID = "None";
  bool operator==(const MachineInfo&) const = default;
};
UNICORV_DECLARE_RECORD(MachineInfo);

struct VersionInfo {
  std::string KernelVersion, ContainerOsVersion, DockerVersion, CollectorVersion;
  bool operator==(const VersionInfo&) const = default;
};
UNICORV_DECLARE_RECORD(VersionInfo);

}  // namespace unicorv::pkg::corvlet::statscollector
