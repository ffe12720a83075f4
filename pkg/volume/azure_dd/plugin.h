// The plug-in's pieces shared by its files (not part of its interface).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "pkg/cloudprovider/providers/azure/azure.h"
#include "pkg/volume/azure_dd/azure_dd.h"

namespace unicorv::pkg::volume::azure_dd {

namespace azure = ::unicorv::pkg::cloudprovider::azure;

inline const std::vector<std::string> kAccessModes{"ReadWriteOnce"};
extern const std::set<std::string> kAllowedDiskKinds, kAllowedCachingModes, kAllowedStorageAccountTypes;

// A spec's source with its optional fields at their API defaults; the
// volume is read-only when the source says so, or, for a persistent
// volume, when the claim is used read-only.
struct Source {
  const v1::AzureDiskVolumeSource* source;
  std::string caching, fstype, kind;  // kind: "" for a spec rebuilt from a mount
  bool read_only;
  bool managed() const { return kind == "Managed"; }
};
base::Result<Source> GetVolumeSource(const Spec& spec);

base::Result<std::string> NormalizeKind(const std::string& v);
base::Result<std::string> NormalizeStorageAccountType(const std::string& v);
base::Result<std::string> NormalizeCachingMode(const std::string& v);
std::string StrFirstLetterToUpper(std::string s);

// <plug-in dir>/mounts/<m|b><CRC-32 of the lower-cased URI>.
std::string MakeGlobalPDPath(VolumeHost* host, const std::string& uri, bool managed);
// The node mount of a spec's disk (a spec without kind: mounts/<its URI>,
// which must be a plain path element).
base::Result<std::string> DeviceMountPath(VolumeHost* host, const Source& src);

// The host's provider when it is the Azure one.
base::Result<azure::Cloud*> GetCloud(VolumeHost* host);

// Device discovery below `root` (sysfs, /dev/disk/azure).
std::vector<std::string> ListAzureDiskPath(const std::string& root);
void ScsiHostRescan(const std::string& root);
std::string FindDiskByLun(int lun, const std::string& root);
std::string FindDiskByLunWithConstraint(int lun, const std::string& root, const std::vector<std::string>& skip);
// Formats a device with nothing on it: no file system and no partitions.
void FormatIfNotFormatted(pkg::util::exec::Interface& runner, const std::string& device, const std::string& fstype);

std::unique_ptr<Attacher> NewAttacher(VolumeHost* host, azure::Cloud* cloud, const Settings& settings);
std::unique_ptr<Detacher> NewDetacher(VolumeHost* host, azure::Cloud* cloud);
std::unique_ptr<Provisioner> NewProvisioner(VolumeHost* host, VolumeOptions options);
std::unique_ptr<Deleter> NewDeleter(VolumeHost* host, const Spec& spec);

}  // namespace unicorv::pkg::volume::azure_dd
