// The agent's cached machine and root file-system records, and the
// out-of-disk answer its admission and node status share.
#include <fmt/format.h>

#include "base/log.h"
#include "pkg/corvlet/corvlet.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/corvlet/server_host.h"

namespace unicorv::pkg::corvlet {

base::Status Corvlet::NewDiskSpaceManager() {
  diskspace::DiskSpacePolicy policy{.DockerFreeDiskMB = config_.LowDiskSpaceThresholdMB,
                                    .RootFreeDiskMB = config_.LowDiskSpaceThresholdMB};
  diskspace::FsReaders readers{.ImagesFsInfo = [this] { return Host().Stats().ImagesFsInfo(); },
                               .RootFsInfo = [this] { return Host().Stats().RootFsInfo(); }};
  auto m = diskspace::DiskSpaceManager::New(std::move(readers), policy);
  if (!m.ok()) {
    return base::Status(m.status().code(), fmt::format("failed to initialize disk manager: {}", m.status().message()));
  }
  disk_space_ = std::move(*m);
  return base::OkStatus();
}

bool Corvlet::IsOutOfDisk() {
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

base::Result<statscollector::MachineInfo> Corvlet::GetCachedMachineInfo() {
  {
    base::MutexLock l(machine_mu_);
    if (machine_info_) return *machine_info_;
  }
  // A failure is asked again on the next call.
  UNICORV_ASSIGN_OR_RETURN(statscollector::MachineInfo m, Host().Stats().MachineInfo());
  base::MutexLock l(machine_mu_);
  if (!machine_info_) machine_info_ = std::move(m);
  return *machine_info_;
}

base::Result<statscollector::FsInfo> Corvlet::GetCachedRootFsInfo() {
  {
    base::MutexLock l(machine_mu_);
    if (rootfs_info_) return *rootfs_info_;
  }
  UNICORV_ASSIGN_OR_RETURN(statscollector::FsInfo fs, Host().Stats().RootFsInfo());
  base::MutexLock l(machine_mu_);
  if (!rootfs_info_) rootfs_info_ = std::move(fs);
  return *rootfs_info_;
}

void Corvlet::SetNodeMachineInfo(v1::Node& n) {
  using machinery::api::resource::Format;
  using machinery::api::resource::Quantity;
  auto& s = n.Status;
  auto info = GetCachedMachineInfo();
  if (!info.ok()) {
    s.Capacity["cpu"] = Quantity::FromMilli(0, Format::kDecimalSI);
    s.Capacity["memory"] = Quantity::FromInt(0, Format::kBinarySI);
    s.Capacity["pods"] = Quantity::FromInt(config_.MaxPods, Format::kDecimalSI);
    base::LogError("Error getting machine info: {}", info.status().message());
    return;
  }
  s.NodeInfo.MachineID = info->MachineID;
  s.NodeInfo.SystemUUID = info->SystemUUID;
  s.Capacity["cpu"] = Quantity::FromMilli(int64_t{info->NumCores} * 1000, Format::kDecimalSI);
  s.Capacity["memory"] = Quantity::FromInt(static_cast<int64_t>(info->MemoryCapacity), Format::kBinarySI);
  int64_t pods = config_.MaxPods;
  if (config_.PodsPerCore > 0) {
    pods = static_cast<int64_t>(std::min(static_cast<double>(info->NumCores) * config_.PodsPerCore,
                                         static_cast<double>(config_.MaxPods)));
  }
  s.Capacity["pods"] = Quantity::FromInt(pods, Format::kDecimalSI);
  if (!s.NodeInfo.BootID.empty() && s.NodeInfo.BootID != info->BootID && deps_.Recorder) {
    deps_.Recorder->Event(machinery::runtime::Object::From(NodeRef()), "Warning", "Rebooted",
                          fmt::format("Node {} has been rebooted, boot id: {}", node_.NodeName, info->BootID));
  }
  s.NodeInfo.BootID = info->BootID;
}

}  // namespace unicorv::pkg::corvlet
