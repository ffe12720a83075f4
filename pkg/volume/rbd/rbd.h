// RBD: Ceph block-device images as pod volumes, created and deleted for
// claims. The node maps the image with the host's rbd tool (a writable one
// under an advisory lock naming the node, a read-only one read-only and
// without a lock), mounts the device once per node and bind-mounts it into
// each pod; the last pod out unmounts, unmaps and unlocks. Keys reach rbd
// in 0600 files, never on its command line.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/util/exec/exec.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::rbd {

inline constexpr char kPluginName[] = "corvane.internal/rbd";

struct PluginOptions {
  // Runs rbd, modprobe and the formatter; the host's programs when unset.
  std::shared_ptr<pkg::util::exec::Interface> exe;
  // Root of the /dev and /sys trees the device search reads ("" on a node).
  std::string root;
  // Pause between checks for a device after a map.
  std::chrono::milliseconds device_poll = std::chrono::seconds(1);
};

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(PluginOptions options = {});

}  // namespace unicorv::pkg::volume::rbd
