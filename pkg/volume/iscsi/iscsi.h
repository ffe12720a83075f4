// iSCSI: a logical unit of an iSCSI target used as a pod's file system.
// The node logs in through every portal with the host's iscsiadm, mounts
// the device once on a node-wide directory and bind-mounts that into each
// pod; the last pod to leave logs the node out. Not attachable.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/util/exec/exec.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::iscsi {

inline constexpr char kPluginName[] = "corvane.internal/iscsi";

struct PluginOptions {
  // Runs iscsiadm and the formatter; the host's programs when unset.
  std::shared_ptr<pkg::util::exec::Interface> exe;
  // Root of the /dev and /sys trees the device search reads ("" on a node).
  std::string root;
  // Pause between checks for a device after a login.
  std::chrono::milliseconds device_poll = std::chrono::seconds(1);
};

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(PluginOptions options = {});

}  // namespace unicorv::pkg::volume::iscsi
