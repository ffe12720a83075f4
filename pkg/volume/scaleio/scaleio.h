// ScaleIO: volumes of a ScaleIO system used by pods, created and deleted
// for claims. The mount maps the volume to this node's SDC through the
// gateway, waits for its device and mounts it at the pod's directory; the
// unmount unmaps it once no one holds the device open. What the unmount
// needs is kept in a per-pod configuration file, never the credentials.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/util/exec/exec.h"
#include "pkg/volume/plugins.h"
#include "pkg/volume/scaleio/config.h"

namespace unicorv::pkg::volume::scaleio {

struct PluginOptions {
  // Runs drv_cfg and the formatter; the host's programs when unset.
  std::shared_ptr<pkg::util::exec::Interface> exe;
  // Root of the /dev and /opt trees read ("" on a node).
  std::string root;
  // The gateway's trusted roots (PEM); empty: the system's.
  std::string ca_file;
  std::chrono::milliseconds device_poll = std::chrono::seconds(1);
  std::chrono::milliseconds attach_timeout = std::chrono::seconds(30);
};

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(PluginOptions options = {});

}  // namespace unicorv::pkg::volume::scaleio
