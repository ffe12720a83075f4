// The Azure data disk volume plug-in: blob disks (VHD page blobs, in a
// storage account shared with other disks or in one of their own) and
// managed disks for pods and persistent volumes. The attach/detach
// controller attaches a disk to its node's machine at a LUN through the
// Azure provider; on the node the disk's SCSI device at that LUN is found
// in sysfs, formatted when it holds nothing, mounted once below the
// plug-in's directory ("mounts/<m|b><crc of the URI>") and bind-mounted
// into each pod that uses it. Claims of an "azure-disk" class get new disks.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/util/exec/exec.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::azure_dd {

inline constexpr char kPluginName[] = "corvane.internal/azure-disk";

struct Settings {
  // Where /sys and /dev are looked at (empty: the node's own root; tests:
  // a fake tree).
  std::string node_root;
  // Runs lsblk and mkfs; null: the node's programs.
  std::shared_ptr<pkg::util::exec::Interface> runner;
  // From the SCSI rescan to the look for the disk's device.
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(1);
};

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(Settings settings = {});

}  // namespace unicorv::pkg::volume::azure_dd
