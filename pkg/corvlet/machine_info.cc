/*
 * Keeps machine and root file-system records after their first successful read, and answers
 * whether the disk is full through a disk space manager. Both the records and the manager's
 * readers go through stats_, which is called anew for each read. The out-of-disk check does not
 * use the cached root record, whose figures stay as first read.
 */
#include "pkg/corvlet/machine_info.h"

#include <fmt/format.h>

#include "base/log.h"

namespace unicorv::pkg::corvlet {

base::Status MachineRecords::NewDiskSpaceManager(int32_t low_disk_space_mb) {
  diskspace::DiskSpacePolicy policy{.DockerFreeDiskMB = low_disk_space_mb,
                                    .RootFreeDiskMB = low_disk_space_mb};
  // The readers capture this, so the object must stay at its address for as long as the manager
  // may call them.
  diskspace::FsReaders readers{.ImagesFsInfo = [this] { return stats_().ImagesFsInfo(); },
                               .RootFsInfo = [this] { return stats_().RootFsInfo(); }};
  auto m = diskspace::DiskSpaceManager::New(std::move(readers), policy);
  if (!m.ok()) {
    return base::Status(m.status().code(), fmt::format("failed to initialize disk manager: {}", m.status().message()));
  }
  // Reached only on success; a failed call leaves any earlier manager in place.
  disk_space_ = std::move(*m);
  return base::OkStatus();
}

bool MachineRecords::IsOutOfDisk() {
  if (!disk_space_) return false;
  auto [runtime_ok, runtime_err] = disk_space_->IsRuntimeDiskSpaceAvailable();
  if (!runtime_err.ok()) {
    base::LogError("Failed to check if disk space is available for the runtime: {}", runtime_err.message());
  } else if (!runtime_ok) {
    return true;
  }
  auto [root_ok, root_err] = disk_space_->IsRootDiskSpaceAvailable();
  if (!root_err.ok()) {
    base::LogError("Failed to check if disk space is available on the root partition: {}", root_err.message());
  } else if (!root_ok) {
    return true;
  }
  return false;
}

base::Result<statscollector::MachineInfo> MachineRecords::GetCachedMachineInfo() {
  {
    base::MutexLock l(mu_);
    if (machine_info_) return *machine_info_;
  }
  // A failure is asked again on the next call.
  UNICORV_ASSIGN_OR_RETURN(statscollector::MachineInfo m, stats_().MachineInfo());
  // The collector is asked without the lock held, so two callers may both read; the first to store
  // wins and both return that record.
  base::MutexLock l(mu_);
  if (!machine_info_) machine_info_ = std::move(m);
  return *machine_info_;
}

base::Result<statscollector::FsInfo> MachineRecords::GetCachedRootFsInfo() {
  {
    base::MutexLock l(mu_);
    if (rootfs_info_) return *rootfs_info_;
  }
  UNICORV_ASSIGN_OR_RETURN(statscollector::FsInfo fs, stats_().RootFsInfo());
  base::MutexLock l(mu_);
  if (!rootfs_info_) rootfs_info_ = std::move(fs);
  return *rootfs_info_;
}

}  // namespace unicorv::pkg::corvlet
