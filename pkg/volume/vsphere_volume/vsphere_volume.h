// The vSphere volume plug-in: virtual disks (VMDK files on a datastore) for
// pods and persistent volumes. The controllers attach a disk to the node's
// virtual machine through the vSphere provider; on the node the disk shows
// up as /dev/disk/by-id/wwn-0x<disk UUID>, is mounted once below the
// plug-in's directory ("mounts/<volume path>") and bind-mounted into each
// pod. Claims of a "vsphere-volume" class get new disks.
//
// The plug-in reaches the cloud only through the disk contract below; a
// provider that offers it implements VSphere next to the cloud interface.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/cloudprovider/cloud.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::vsphere_volume {

inline constexpr char kPluginName[] = "corvane.internal/vsphere-volume";

// What the provider is asked to create.
struct VSphereVolumeOptions {
  int64_t CapacityKB = 0;
  std::map<std::string, std::string> Tags;
  std::string Name, DiskFormat, Datastore, VSANStorageProfileData, StoragePolicyName;
  std::string StoragePolicyID;  // filled in by the provider from the policy name
};

// The vSphere provider's disk operations. Volume paths are datastore paths
// ("[datastore] folder/disk.vmdk").
class VSphere : public cloudprovider::Interface {
 public:
  // (disk ID, disk UUID: lower case, no spaces or dashes); a disk attached
  // to the node's machine already answers without a new attach.
  virtual base::Result<std::pair<std::string, std::string>> AttachDisk(const std::string& vmdk,
                                                                       const std::string& policy_id,
                                                                       const std::string& node) = 0;
  // The new disk's volume path; may fill in options->StoragePolicyID.
  virtual base::Result<std::string> CreateVolume(VSphereVolumeOptions* options) = 0;
  virtual base::Status DeleteVolume(const std::string& vmdk) = 0;
  virtual base::Status DetachDisk(const std::string& vmdk, const std::string& node) = 0;
  virtual base::Result<bool> DiskIsAttached(const std::string& vmdk, const std::string& node) = 0;
  virtual base::Result<std::map<std::string, bool>> DisksAreAttached(const std::vector<std::string>& vmdks,
                                                                     const std::string& node) = 0;
};

// `node_root`: where device paths are looked up (empty: the node's own
// root; tests point it at a fake tree).
std::shared_ptr<VolumePlugin> ProbeVolumePlugin(std::string node_root = "");

}  // namespace unicorv::pkg::volume::vsphere_volume
