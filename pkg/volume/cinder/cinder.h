// The Cinder volume plug-in: OpenStack block volumes for pods and
// persistent volumes. The controllers attach a volume to the node's
// instance through the OpenStack provider and wait for the cloud to settle;
// on the node the device is found (SCSI hosts rescanned, udev triggered),
// mounted once below the plug-in's directory ("mounts/<volume id>") and
// bind-mounted into each pod that uses it. Claims of a "cinder" class get
// new volumes.
#pragma once

#include <memory>
#include <string>

#include "pkg/util/exec/exec.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::cinder {

inline constexpr char kPluginName[] = "corvane.internal/cinder";

struct Settings {
  // Where /sys is looked at (empty: the node's own root; tests: a fake tree).
  std::string node_root;
  // Runs udevadm; null: the node's programs.
  std::shared_ptr<pkg::util::exec::Interface> runner;
};

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(Settings settings = {});

}  // namespace unicorv::pkg::volume::cinder
