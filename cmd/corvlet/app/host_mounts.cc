/*
 * Chooses the mounter and the writer together from one flag, so that both reach the node's files
 * by the same road.
 */
#include "cmd/corvlet/app/host_mounts.h"

#include "base/log.h"
#include "pkg/util/mount/nsenter_mount.h"

namespace unicorv::cmd::corvlet::app {

HostMounts NewHostMounts(const pkg::apis::componentconfig::CorvletConfiguration& c) {
  if (c.Containerized) {
    UNICORV_V(2)("Running corvlet in containerized mode (experimental)");
    // ExperimentalMounterPath does not reach the mounter in this mode.
    return {std::make_shared<pkg::util::mount::NsenterMounter>(), std::make_shared<pkg::util::io::NsenterWriter>()};
  }
  return {std::make_shared<pkg::util::mount::Mounter>(c.ExperimentalMounterPath),
          std::make_shared<pkg::util::io::StdWriter>()};
}

}  // namespace unicorv::cmd::corvlet::app
