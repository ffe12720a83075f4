// The image garbage collector: remembers when each image was first seen and
// last used by a container, and when the image file system is fuller than
// the high threshold deletes unused images, least recently used first,
// until usage would fall to the low threshold. It also keeps the node's
// image list for the node status.
//
// Thread safety: any number of threads; the records are guarded by one lock
// held for a whole deletion walk, the image list by its own.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/status.h"
#include "client/tools/record/event.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::images {

struct ImageGCPolicy {
  int HighThresholdPercent = 90;  // usage at or above which collection starts
  int LowThresholdPercent = 80;   // usage collection aims for
  base::clock::Duration MinAge{};  // an image is kept at least this long
};

struct FsInfo {
  std::string Device;
  std::string Mountpoint;
  uint64_t Capacity = 0;
  uint64_t Available = 0;
};

// The machine statistics the collector reads.
class ImageFsStatsProvider {
 public:
  virtual ~ImageFsStatsProvider() = default;
  virtual base::Result<FsInfo> ImagesFsInfo() = 0;
};

class ImageGCManager {
 public:
  virtual ~ImageGCManager() = default;
  // One collection against the thresholds.
  virtual base::Status GarbageCollect() = 0;
  // The detection loop (5 min) and the image-list loop (30 s), until `stop`.
  virtual void Start(std::stop_token stop) = 0;
  // The cached list (empty before the first refresh).
  virtual std::vector<container::Image> GetImageList() = 0;
  // Deletes every image that may be deleted: the bytes freed, and the
  // error when some removals failed (the bytes then count what went).
  virtual std::pair<int64_t, base::Status> DeleteUnusedImages() = 0;
};

// Fails for thresholds outside 0 to 100 or low above high. `runtime`,
// `stats` and `recorder` must outlive the manager.
base::Result<std::unique_ptr<ImageGCManager>> NewImageGCManager(container::Runtime* runtime,
                                                                ImageFsStatsProvider* stats,
                                                                client::tools::record::EventRecorder* recorder,
                                                                pkg::api::v1::ObjectReference node_ref,
                                                                ImageGCPolicy policy,
                                                                base::clock::Clock* clock = nullptr);

}  // namespace unicorv::pkg::corvlet::images
