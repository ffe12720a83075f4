// The volume controllers' entries of the controller table and the volume
// plug-in lists they get.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/corv-controller-manager/app/controller_context.h"
#include "pkg/volume/plugins.h"

namespace unicorv::cmd::corv_controller_manager::app {

// Sets "persistentvolume-binder" and "attachdetach".
void AddVolumeControllers(std::map<std::string, InitFunc>* t);

// The plug-ins that attach volumes to nodes: AWS EBS, GCE PD and Cinder,
// every external driver of the configured directory (the controller asks
// each volume's plug-in whether it attaches), then Portworx, vSphere, Azure
// disk, Photon, ScaleIO and StorageOS. The cloud provider plays no part.
std::vector<std::shared_ptr<pkg::volume::VolumePlugin>> ProbeAttachableVolumePlugins(
    const pkg::apis::componentconfig::VolumeConfiguration& config);
// The persistent-volume controller's plug-ins: host-path (provisioning as
// the configuration says, under `host_path_root`), NFS, GlusterFS, RBD,
// Quobyte, Azure file, Flocker, Portworx, ScaleIO, local and StorageOS,
// then the disk plug-in of `cloud` when it has one (null: none). Host-path
// and NFS volumes are recycled by the default scrubber pod or the template
// file the options name; an unusable template file is an error.
base::Result<std::vector<std::shared_ptr<pkg::volume::VolumePlugin>>> ProbeControllerVolumePlugins(
    pkg::cloudprovider::Interface* cloud, const pkg::apis::componentconfig::VolumeConfiguration& config,
    const std::string& host_path_root);
// Puts the scrubber pod of the file at `path` (YAML or JSON; it must
// declare a volume) into `config`; an empty path changes nothing.
base::Status AttemptToLoadRecycler(const std::string& path, pkg::volume::VolumeConfig* config);

}  // namespace unicorv::cmd::corv_controller_manager::app
