// The plug-in's pieces shared by its files (not part of its interface).
#pragma once

#include <string>

#include "pkg/volume/vsphere_volume/vsphere_volume.h"

namespace unicorv::pkg::volume::vsphere_volume {

struct Source {
  const v1::VsphereVirtualDiskVolumeSource* source;
  bool read_only;
};
base::Result<Source> GetVolumeSource(const Spec& spec);
base::Result<VSphere*> GetCloudProvider(cloudprovider::Interface* cloud);
// <plug-in dir>/mounts/<volume path>; a path with a ".." element is refused.
base::Result<std::string> MakeGlobalPDPath(VolumeHost* host, const std::string& volume_path);
// The volume path at the end of a volume name or a device mount path.
std::string VolPathFromDeviceMountPath(const std::string& path);

std::unique_ptr<Provisioner> NewProvisioner(VolumeHost* host, VolumeOptions options);
std::unique_ptr<Deleter> NewDeleter(VolumeHost* host, std::string vol_name, std::string volume_path);

}  // namespace unicorv::pkg::volume::vsphere_volume
