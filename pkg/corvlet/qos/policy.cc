/*
 * Maps a pod's QoS class to a fixed OOM score adjustment, or for Burstable works one out from the
 * container's share of memory.
 */
#include "pkg/corvlet/qos/policy.h"

#include "pkg/api/helper/helpers.h"

namespace unicorv::pkg::corvlet::qos {

int GetContainerOOMScoreAdjust(const v1::Pod& pod, const v1::Container& container, int64_t memory_capacity) {
  std::string qos = api::helper::GetPodQOS(pod);
  if (qos == api::kQOSBestEffort) return kBestEffortOOMScoreAdj;
  if (qos == api::kQOSGuaranteed) return kGuaranteedOOMScoreAdj;
  if (memory_capacity <= 0) memory_capacity = 1;
  // Wide arithmetic: 1000 × a request of several TiB overflows 64 bits.
  __int128 request = api::helper::Memory(container.Resources.Requests).Value();
  __int128 adj = 1000 - (1000 * request) / memory_capacity;
  // Half the machine gives 500; all of it gives 0 and so 2; no request gives 1000 and so 999, one
  // below BestEffort.
  if (adj < 2) return 2;
  if (adj == 1000) return 999;
  return static_cast<int>(adj);
}

}  // namespace unicorv::pkg::corvlet::qos
