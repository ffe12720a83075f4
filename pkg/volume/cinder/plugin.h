// The plug-in's pieces shared by its files (not part of its interface).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/util/keymutex/keymutex.h"
#include "pkg/volume/cinder/cinder.h"

namespace unicorv::pkg::volume::cinder {

// What the plug-in asks of the cloud. The OpenStack and Rackspace providers
// answer it; Rackspace creates and deletes no volumes ("unimplemented").
class CinderProvider {
 public:
  virtual ~CinderProvider() = default;
  virtual base::Result<std::string> AttachDisk(const std::string& instance, const std::string& volume) = 0;
  virtual base::Status DetachDisk(const std::string& instance, const std::string& volume) = 0;
  virtual base::Result<bool> DiskIsAttached(const std::string& instance, const std::string& volume) = 0;
  virtual base::Result<std::map<std::string, bool>> DisksAreAttached(const std::string& instance,
                                                                     const std::vector<std::string>& volumes) = 0;
  virtual base::Result<std::string> GetAttachmentDiskPath(const std::string& instance, const std::string& volume) = 0;
  virtual std::string GetDevicePath(const std::string& volume) = 0;
  virtual bool ShouldTrustDevicePath() = 0;
  // The instance ID of a node (possibly "/"-prefixed); "failed to list
  // openstack instances" without instances.
  virtual base::Result<std::string> NodeInstanceID(const std::string& node) = 0;
  // (pending, status) of the volume's last operation.
  virtual base::Result<std::pair<bool, std::string>> OperationPending(const std::string& volume) = 0;
  // (volume id, zone).
  virtual base::Result<std::pair<std::string, std::string>> CreateVolume(
      const std::string& name, int size_gb, const std::string& type, const std::string& zone,
      const std::map<std::string, std::string>* tags) = 0;
  virtual base::Status DeleteVolume(const std::string& volume) = 0;
};

// The host's provider as a CinderProvider: "wrong cloud type" for any other.
base::Result<std::unique_ptr<CinderProvider>> GetCloudProvider(cloudprovider::Interface* cloud);
// As above for the disk manager's messages.
base::Result<std::unique_ptr<CinderProvider>> GetDiskCloudProvider(VolumeHost* host);

struct Source {
  const v1::CinderVolumeSource* source;
  bool read_only;
};
base::Result<Source> GetVolumeSource(const Spec& spec);

// <plug-in dir>/mounts/<volume id>; an ID that is no plain path element is
// refused.
base::Result<std::string> MakeGlobalPDName(VolumeHost* host, const std::string& volume_id);

// The text after the last "/".
std::string LastElement(const std::string& s);

std::unique_ptr<Attacher> NewAttacher(VolumeHost* host, std::unique_ptr<CinderProvider> cloud, Settings settings);
std::unique_ptr<Detacher> NewDetacher(VolumeHost* host, std::unique_ptr<CinderProvider> cloud);
std::unique_ptr<Provisioner> NewProvisioner(VolumeHost* host, VolumeOptions options);
std::unique_ptr<Deleter> NewDeleter(VolumeHost* host, std::string vol_name, std::string volume_id);

}  // namespace unicorv::pkg::volume::cinder
