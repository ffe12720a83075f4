// The container manager's shared records: abstract cgroup names, the
// settings to apply to a cgroup, and the QoS tier names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace unicorv::pkg::corvlet::cm {

// A "/"-separated path from the hierarchy root, cgroupfs style.
using CgroupName = std::string;

// Absent fields leave the cgroup's value as it is; zero is never written.
struct ResourceConfig {
  std::optional<int64_t> Memory;     // bytes
  std::optional<int64_t> CpuShares;  // relative weight
  std::optional<int64_t> CpuQuota;   // microseconds per period
  std::optional<int64_t> CpuPeriod;  // microseconds
  bool operator==(const ResourceConfig&) const = default;
};

struct CgroupConfig {
  CgroupName Name;
  std::optional<ResourceConfig> ResourceParameters;
};

inline constexpr char kDefaultNodeAllocatableCgroupName[] = "corvpods";
inline constexpr char kPodCgroupNamePrefix[] = "pod";

}  // namespace unicorv::pkg::corvlet::cm
