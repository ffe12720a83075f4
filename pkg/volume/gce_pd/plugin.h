// The plug-in's pieces shared by its files (not part of its interface).
#pragma once

#include <string>
#include <vector>

#include "pkg/cloudprovider/providers/gce/gce.h"
#include "pkg/volume/gce_pd/gce_pd.h"

namespace unicorv::pkg::volume::gce_pd {

namespace gce = ::unicorv::pkg::cloudprovider::gce;

inline constexpr char kDiskByIdPath[] = "/dev/disk/by-id/";
inline constexpr char kDiskGooglePrefix[] = "google-";
inline constexpr char kDiskScsiGooglePrefix[] = "scsi-0Google_PersistentDisk_";
inline constexpr char kDiskPartitionSuffix[] = "-part";
inline const std::vector<std::string> kAccessModes{"ReadWriteOnce", "ReadOnlyMany"};

struct Source {
  const v1::GCEPersistentDiskVolumeSource* source;
  bool read_only;
};
base::Result<Source> GetVolumeSource(const Spec& spec);

// The host's provider when it is the GCE one, looked for ten times.
base::Result<gce::GCECloud*> GetCloud(VolumeHost* host, const Settings& settings);

// <plug-in dir>/mounts/<disk>; a disk name that is no plain path element is
// refused.
base::Result<std::string> MakeGlobalPDName(VolumeHost* host, const std::string& pd_name);

// The two by-id links of the disk (or its partition), in lookup order.
std::vector<std::string> GetDiskByIdPaths(const std::string& pd_name, const std::string& partition);

std::unique_ptr<Attacher> NewAttacher(VolumeHost* host, gce::GCECloud* cloud, const Settings& settings);
std::unique_ptr<Detacher> NewDetacher(VolumeHost* host, gce::GCECloud* cloud);
std::unique_ptr<Provisioner> NewProvisioner(VolumeHost* host, Settings settings, VolumeOptions options);
std::unique_ptr<Deleter> NewDeleter(VolumeHost* host, Settings settings, std::string vol_name, std::string pd_name);

}  // namespace unicorv::pkg::volume::gce_pd
