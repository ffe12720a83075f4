// The "storage-provisioner" component: the host-path provisioner and its
// provision controller in the supervisor's restart loop. Volumes live under
// <state dir>/hostpath-provisioner; the component reaches the API server
// through the controllers' client configuration.
#pragma once

#include <memory>
#include <ostream>
#include <stop_token>
#include <string>

#include "pkg/unicorv/supervisor.h"

namespace unicorv::pkg::unicorv {

struct StorageProvisionerSettings {
  std::string corvconfig;  // the client configuration file
  std::string state_dir;   // volumes go under <state_dir>/hostpath-provisioner
};

// One run of the component: every failure to build its client or its
// provisioner is returned to the restart loop.
base::Status RunStorageProvisioner(const StorageProvisionerSettings& settings, std::stop_token stop);

std::unique_ptr<Server> NewStorageProvisionerServer(const StorageProvisionerSettings& settings, std::ostream& out);

}  // namespace unicorv::pkg::unicorv
