// The node's statistics summary as the statistics collector reports it: the
// node's memory and file systems and, per pod, its containers and volumes.
// Every figure is optional: an absent one was not measured.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "machinery/apis/meta/v1/time.h"

namespace unicorv::pkg::corvlet::stats {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;

struct MemoryStats {
  metav1::Time Time;
  std::optional<uint64_t> AvailableBytes, UsageBytes, WorkingSetBytes, RSSBytes;
};

struct FsStats {
  metav1::Time Time;
  std::optional<uint64_t> AvailableBytes, CapacityBytes, UsedBytes, InodesFree, Inodes, InodesUsed;
};

struct RuntimeStats {
  std::optional<FsStats> ImageFs;
};

struct NodeStats {
  std::string NodeName;
  std::optional<MemoryStats> Memory;
  std::optional<FsStats> Fs;
  std::optional<RuntimeStats> Runtime;
};

struct ContainerStats {
  std::string Name;
  std::optional<MemoryStats> Memory;
  std::optional<FsStats> Rootfs, Logs;
};

struct VolumeStat {
  std::string Name;
  FsStats Fs;
};

struct PodReference {
  std::string Name, Namespace, UID;
};

struct PodStats {
  PodReference PodRef;
  std::vector<ContainerStats> Containers;
  std::vector<VolumeStat> VolumeStats;
};

struct Summary {
  NodeStats Node;
  std::vector<PodStats> Pods;
};

}  // namespace unicorv::pkg::corvlet::stats
