// The statistics the eviction manager and the image collector read, taken
// straight from the host: the node's memory from the memory table, the
// agent's root and the images' file systems, each active pod's memory from
// its pod cgroup, its containers' writable layers and log files and its
// volumes' usage.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/corvlet/cm/container_manager.h"
#include "pkg/corvlet/eviction/manager.h"
#include "pkg/corvlet/images/image_gc_manager.h"

namespace unicorv::pkg::corvlet::cm {

struct HostSummaryPaths {
  std::string RootDir;    // the agent's root directory (node file system)
  std::string ImagesDir;  // the engine's data root (image file system)
  std::string Meminfo = "/proc/meminfo";
  // One directory per pod UID with "<container>_<restart>.log" files;
  // empty: no log usage.
  std::string PodLogsRoot;
};

// A pod's volumes by name with their usage; null: none known.
using PodVolumeStatsFunc = std::function<std::vector<stats::VolumeStat>(const std::string& uid)>;

// The bytes of each container's writable layer by (pod UID, container
// name); null: none known.
using WritableLayersFunc = std::function<std::map<std::pair<std::string, std::string>, uint64_t>()>;

class HostSummary final : public eviction::SummaryProvider,
                          public eviction::DiskInfoProvider,
                          public images::ImageFsStatsProvider {
 public:
  // `containers` may be null (no pod cgroups: no per-pod figures).
  HostSummary(HostSummaryPaths paths, std::shared_ptr<ContainerManager> containers, ActivePodsFunc active,
              PodVolumeStatsFunc volumes = nullptr, WritableLayersFunc layers = nullptr);

  base::Result<stats::Summary> Get() override;
  base::Result<bool> HasDedicatedImageFs() override;
  base::Result<images::FsInfo> ImagesFsInfo() override;

 private:
  HostSummaryPaths paths_;
  std::shared_ptr<ContainerManager> containers_;
  ActivePodsFunc active_;
  PodVolumeStatsFunc volumes_;
  WritableLayersFunc layers_;
};

}  // namespace unicorv::pkg::corvlet::cm
