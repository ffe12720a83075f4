// From a pod's declared resources to the settings of its cgroup, and the
// QoS memory reservation setting.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/status.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/cm/types.h"

namespace unicorv::pkg::corvlet::cm {

namespace v1 = ::unicorv::pkg::api::v1;

inline constexpr int64_t kSharesPerCPU = 1024;
inline constexpr int64_t kMilliCPUToCPU = 1000;
inline constexpr int64_t kMinShares = 2;
inline constexpr int64_t kQuotaPeriod = 100000;
inline constexpr int64_t kMinQuotaPeriod = 1000;

int64_t SharesFromMilliCPU(int64_t milli_cpu);
struct Quota {
  int64_t quota = 0, period = 0;
};
// Zero millicores: no cap (both zero).
Quota QuotaFromMilliCPU(int64_t milli_cpu);

// Guaranteed: shares, quota and memory; Burstable: shares, and quota and
// memory only when every container declares the limit; BestEffort: shares 2.
ResourceConfig ResourceConfigForPod(const v1::Pod& pod);

// "memory" → a percentage 0..100; any other resource fails.
base::Result<std::map<std::string, int64_t>> ParseQOSReserved(const std::map<std::string, std::string>& m);

}  // namespace unicorv::pkg::corvlet::cm
