// Portworx: every volume operation goes to the Portworx service's
// OpenStorage REST API (driver "pxd", version "v1"). Node operations ask
// the node's own service to attach the volume and mount it on the pod's
// directory; provisioning and deletion use the local service when it
// answers, else the cluster service "portworx-service" of "corv-system".
//
// The service is asked by the volume's ID (recorded beside the pod's
// directory at set-up, so tear-down names the same volume), and a
// read-only volume is mounted read-only.
//
// Thread safety: the cached client is locked.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::portworx {

inline constexpr char kPluginName[] = "corvane.internal/portworx-volume";
inline constexpr int kDefaultPort = 9001;

// `port`: the service's port (a setting so tests can use one of their own).
std::shared_ptr<VolumePlugin> ProbeVolumePlugin(int port = kDefaultPort);

// The volume spec the service gets for the class's parameters, as JSON;
// the size is always `size_bytes`.
base::Result<std::string> SpecFromParameters(const std::map<std::string, std::string>& params, int64_t size_bytes);

}  // namespace unicorv::pkg::volume::portworx
