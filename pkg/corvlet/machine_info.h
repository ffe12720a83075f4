// The agent's cached machine and root file-system records, and the
// out-of-disk answer its admission and node status share.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "base/status.h"
#include "pkg/corvlet/diskspace/disk_space_manager.h"
#include "pkg/corvlet/statscollector/adapter.h"

namespace unicorv::pkg::corvlet {

class MachineRecords {
 public:
  // `stats`: the collector the records are read from, asked at each read.
  explicit MachineRecords(std::function<statscollector::Interface&()> stats) : stats_(std::move(stats)) {}

  // Builds the disk space manager over the collector's readings.
  base::Status NewDiskSpaceManager(int32_t low_disk_space_mb);
  // Whether the image or the root file system has less free space than the
  // threshold; a failed check (or no manager) counts as enough space.
  bool IsOutOfDisk();
  // Kept after the first success; a failure is asked again on the next call.
  base::Result<statscollector::MachineInfo> GetCachedMachineInfo();
  base::Result<statscollector::FsInfo> GetCachedRootFsInfo();

 private:
  std::function<statscollector::Interface&()> stats_;
  std::unique_ptr<diskspace::DiskSpaceManager> disk_space_;
  base::Mutex mu_;
  std::optional<statscollector::MachineInfo> machine_info_ GUARDED_BY(mu_);
  std::optional<statscollector::FsInfo> rootfs_info_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::corvlet
