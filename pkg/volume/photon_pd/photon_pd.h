// The Photon persistent disk volume plug-in: Photon Controller disks for
// pods and persistent volumes. The controllers attach a disk to the node's
// virtual machine through the Photon provider; on the node the SCSI hosts
// rescan, the disk shows up as /dev/disk/by-id/wwn-0x<ID without dashes>,
// is mounted once below the plug-in's directory ("mounts/<disk ID>") and
// bind-mounted into each pod. Once the disk's node mount is gone its SCSI
// device is deleted from the node. Claims of a "photon-pd" class get new
// disks.
//
// The plug-in reaches the cloud only through the disk contract below; a
// provider that offers it implements PCCloud next to the cloud interface.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/cloudprovider/cloud.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::photon_pd {

inline constexpr char kPluginName[] = "corvane.internal/photon-pd";

struct PhotonVolumeOptions {
  int64_t CapacityGB = 0;
  std::map<std::string, std::string> Tags;
  std::string Name, Flavor;
};

// The Photon provider's disk operations (each waits for its Photon task).
class PCCloud : public cloudprovider::Interface {
 public:
  virtual base::Status AttachDisk(const std::string& pd_id, const std::string& node) = 0;
  virtual base::Result<std::string> CreateDisk(const PhotonVolumeOptions& options) = 0;  // the disk ID
  virtual base::Status DeleteDisk(const std::string& pd_id) = 0;
  virtual base::Status DetachDisk(const std::string& pd_id, const std::string& node) = 0;
  virtual base::Result<bool> DiskIsAttached(const std::string& pd_id, const std::string& node) = 0;
  virtual base::Result<std::map<std::string, bool>> DisksAreAttached(const std::vector<std::string>& pd_ids,
                                                                     const std::string& node) = 0;
};

// The Photon detacher offers one wait beyond the framework's detacher:
// NewDetacher's result is one of these.
class PhotonDetacher : public Detacher {
 public:
  // Looks each second (the first look one second after the call) whether
  // `device_path` still exists on the node; succeeds once it is gone.
  // DeadlineExceeded "Timeout reached; Device <path> is still attached"
  // when it stays; an error telling whether it exists ends the wait.
  virtual base::Status WaitForDetach(const std::string& device_path, std::chrono::nanoseconds timeout) = 0;
};

// `node_root`: where /dev and /sys are looked at (empty: the node's own
// root; tests point it at a fake tree).
std::shared_ptr<VolumePlugin> ProbeVolumePlugin(std::string node_root = "");

}  // namespace unicorv::pkg::volume::photon_pd
