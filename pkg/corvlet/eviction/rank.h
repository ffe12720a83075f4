// The order in which starved resources are reclaimed, the node-level
// reclaim steps per resource, and the pod ranking per resource (QoS class
// first, then usage). A pod ranked ahead is evicted first.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/eviction/observations.h"

namespace unicorv::pkg::corvlet::eviction {

// < 0: the first pod ranks ahead; 0: tie; > 0: the second ranks ahead.
using CmpFunc = std::function<int(const v1::Pod&, const v1::Pod&)>;
using RankFunc = std::function<void(std::vector<const v1::Pod*>&, const StatsFunc&)>;

struct NodeReclaimResult {
  Quantity freed;
  base::Status error;
};
using NodeReclaimFunc = std::function<NodeReclaimResult()>;

class ImageGC {
 public:
  virtual ~ImageGC() = default;
  // Bytes freed, also when it then fails.
  virtual std::pair<int64_t, base::Status> DeleteUnusedImages() = 0;
};
class ContainerGC {
 public:
  virtual ~ContainerGC() = default;
  virtual base::Status DeleteAllUnusedContainers() = 0;
};

// Every "memory" ahead; the file-system resources keep their order.
void SortByEvictionPriority(std::vector<std::string>& resources);

// The comparisons in order; the first non-zero answer decides.
void OrderedSort(std::vector<const v1::Pod*>& pods, const std::vector<CmpFunc>& cmp);
int QOSComparator(const v1::Pod& a, const v1::Pod& b);
CmpFunc MemoryCmp(StatsFunc stats);
CmpFunc DiskCmp(StatsFunc stats, FsStatsTypes classes, std::string resource);

void RankMemoryPressure(std::vector<const v1::Pod*>& pods, const StatsFunc& stats);
RankFunc RankDiskPressureFunc(FsStatsTypes classes, std::string resource);

std::map<std::string, RankFunc> BuildResourceToRankFunc(bool dedicated_image_fs);
std::map<std::string, std::vector<NodeReclaimFunc>> BuildResourceToNodeReclaimFuncs(ImageGC* images,
                                                                                    ContainerGC* containers,
                                                                                    bool dedicated_image_fs);
NodeReclaimFunc DeleteTerminatedContainers(ContainerGC* containers);
NodeReclaimFunc DeleteImages(ImageGC* images, bool report_bytes);

}  // namespace unicorv::pkg::corvlet::eviction
