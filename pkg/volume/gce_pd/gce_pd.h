// The GCE persistent disk volume plug-in: GCE disks for pods and persistent
// volumes. The controllers attach a disk to its node through the GCE
// provider; on the node its device is found under /dev/disk/by-id (udev is
// nudged for new SCSI drives), mounted once below the plug-in's directory
// ("mounts/<disk>") and bind-mounted into each pod that uses it. Claims of a
// "gce-pd" class get new disks.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/util/exec/exec.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::gce_pd {

inline constexpr char kPluginName[] = "corvane.internal/gce-pd";

struct Settings {
  // Where /dev is looked at (empty: the node's own root; tests: a fake tree).
  std::string node_root;
  // Runs udevadm; null: the node's programs.
  std::shared_ptr<pkg::util::exec::Interface> runner;
  // Between the ten looks for the GCE provider before giving up.
  std::chrono::nanoseconds provider_retry_pause = std::chrono::seconds(5);
};

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(Settings settings = {});

}  // namespace unicorv::pkg::volume::gce_pd
