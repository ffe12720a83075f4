// The plug-in's pieces shared by its files (not part of its interface).
#pragma once

#include <string>
#include <vector>

#include "pkg/cloudprovider/providers/azure/azure.h"
#include "pkg/volume/azure_file/azure_file.h"

namespace unicorv::pkg::volume::azure_file {

inline const std::vector<std::string> kAccessModes{"ReadWriteOnce", "ReadOnlyMany", "ReadWriteMany"};

// A pod volume's source with its own read-only flag, else a persistent
// volume's with the claim's.
struct Source {
  const v1::AzureFileVolumeSource* source;
  bool read_only;
};
base::Result<Source> GetVolumeSource(const Spec& spec);

base::Result<cloudprovider::azure::Cloud*> GetAzureCloudProvider(VolumeHost* host);
std::string PodDir(VolumeHost* host, const std::string& pod_uid, const std::string& vol_name);

std::unique_ptr<Provisioner> NewProvisioner(VolumeHost* host, cloudprovider::azure::Cloud* cloud, VolumeOptions options);
base::Result<std::unique_ptr<Deleter>> NewDeleter(VolumeHost* host, cloudprovider::azure::Cloud* cloud, const Spec& spec);

}  // namespace unicorv::pkg::volume::azure_file
