// How the agent mounts and writes the node's files: on the host directly,
// or, for an agent that runs in a container with the host's root at
// /rootfs, inside the mount namespace of the host's first process.
#pragma once

#include <memory>

#include "pkg/apis/componentconfig/types.h"
#include "pkg/util/io/io.h"
#include "pkg/util/mount/mount.h"

namespace unicorv::cmd::corvlet::app {

struct HostMounts {
  std::shared_ptr<pkg::util::mount::Interface> mounter;
  std::shared_ptr<pkg::util::io::Writer> writer;
};

// Containerized: the namespace mounter and writer. Otherwise the host's
// mount program (ExperimentalMounterPath for the network file systems, when
// set) and a direct writer.
HostMounts NewHostMounts(const pkg::apis::componentconfig::CorvletConfiguration& c);

}  // namespace unicorv::cmd::corvlet::app
