// The OOM score adjustment a container gets from its pod's QoS class.
#pragma once

#include <cstdint>

#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet::qos {

namespace v1 = ::unicorv::pkg::api::v1;

inline constexpr int kGuaranteedOOMScoreAdj = -998;
inline constexpr int kBestEffortOOMScoreAdj = 1000;

// BestEffort 1000, Guaranteed -998; Burstable between 2 and 999, lower the
// more memory the container requests of the machine's `memory_capacity`
// (bytes, positive; anything else counts as one byte).
int GetContainerOOMScoreAdjust(const v1::Pod& pod, const v1::Container& container, int64_t memory_capacity);

}  // namespace unicorv::pkg::corvlet::qos
