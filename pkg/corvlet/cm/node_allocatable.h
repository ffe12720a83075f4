// Node allocatable: what the machine keeps back from pods (the reserved
// lists and the hard eviction headroom) and what remains for them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/api/types.h"
#include "pkg/corvlet/cm/types.h"
#include "pkg/corvlet/eviction/api.h"

namespace unicorv::pkg::corvlet::cm {

using ResourceList = api::ResourceList;

inline constexpr char kNodeAllocatableEnforcementKey[] = "pods";
inline constexpr char kSystemReservedEnforcementKey[] = "system-reserved";
inline constexpr char kCorvReservedEnforcementKey[] = "corv-reserved";

struct NodeAllocatableConfig {
  std::vector<std::string> EnforceNodeAllocatable;
  std::optional<ResourceList> SystemReserved, CorvReserved;
  std::string SystemReservedCgroupName, CorvReservedCgroupName;
  std::vector<eviction::Threshold> HardEvictionThresholds;
};

// "memory" in bytes and "cpu" as shares; no list gives no configuration.
std::optional<ResourceConfig> GetCgroupConfig(const std::optional<ResourceList>& rl);
// The hard "memory.available" and "nodefs.available" thresholds as amounts.
std::optional<ResourceList> HardEvictionReservation(const std::vector<eviction::Threshold>& thresholds,
                                                    const ResourceList& capacity);
// Per resource of the capacity: the reserved lists plus the eviction
// headroom, zero sums left out.
ResourceList NodeAllocatableReservation(const NodeAllocatableConfig& c, const ResourceList& capacity);
// Per resource of the capacity: the capacity less the reserved lists, at
// least zero.
ResourceList NodeAllocatableAbsolute(const NodeAllocatableConfig& c, const ResourceList& capacity);
base::Status ValidateNodeAllocatable(const NodeAllocatableConfig& c, const ResourceList& capacity);

}  // namespace unicorv::pkg::corvlet::cm
