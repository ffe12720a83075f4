// Fibre Channel: a logical unit visible to the node's host bus adapters
// used as a pod's file system. The device is found in the by-path links
// (after a rescan of the SCSI hosts when missing), a multipath device over
// it is preferred, and it is mounted once per node and bind-mounted into
// each pod. Detach only unmounts. Not attachable.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/util/exec/exec.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::fc {

inline constexpr char kPluginName[] = "corvane.internal/fc";

struct PluginOptions {
  // Runs the formatter; the host's programs when unset.
  std::shared_ptr<pkg::util::exec::Interface> exe;
  // Root of the /dev and /sys trees the device search reads ("" on a node).
  std::string root;
};

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(PluginOptions options = {});

// The disk and multipath device of the unit, searched over all WWNs (the
// SCSI hosts rescanned once when no multipath device shows); both empty
// when nothing matches.
struct FoundDisk {
  std::string disk, multipath;
};
FoundDisk SearchDisk(const std::string& root, const std::vector<std::string>& wwns, const std::string& lun);

}  // namespace unicorv::pkg::volume::fc
