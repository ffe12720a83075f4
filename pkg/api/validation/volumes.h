// Pod volumes and every kind of volume source, node-local and remote; the
// per-source checks are shared with persistent volumes.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "pkg/api/types.h"
#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::api::validation {

// The names of the volumes that passed every rule, and every error.
std::pair<StringSet, ErrorList> ValidateVolumes(const std::vector<Volume>& volumes, const Path& path);
// A set source is checked by its own rules, but once one is found each further one adds only a
// Forbidden error. With none set, a Required error is reported at path itself.
ErrorList validateVolumeSource(const VolumeSource& source, const Path& path);

ErrorList validateHostPathVolumeSource(const HostPathVolumeSource& s, const Path& path);
ErrorList validateISCSIVolumeSource(const ISCSIVolumeSource& s, const Path& path);
// A missing lun gives a Required error, while a lun of -1 gives a range error, 0 to 255 being the
// allowed range.
ErrorList validateFCVolumeSource(const FCVolumeSource& s, const Path& path);
ErrorList validateGCEPersistentDiskVolumeSource(const GCEPersistentDiskVolumeSource& s, const Path& path);
ErrorList validateAWSElasticBlockStoreVolumeSource(const AWSElasticBlockStoreVolumeSource& s, const Path& path);
ErrorList validateNFSVolumeSource(const NFSVolumeSource& s, const Path& path);
// The registry is split at commas, and each bad element adds an error quoting the whole registry,
// so one string can yield several identical errors.
ErrorList validateQuobyteVolumeSource(const QuobyteVolumeSource& s, const Path& path);
ErrorList validateGlusterfs(const GlusterfsVolumeSource& s, const Path& path);
// One of datasetName and datasetUUID must be set, not both; a '/' in datasetName is reported even
// when both are.
ErrorList validateFlockerVolumeSource(const FlockerVolumeSource& s, const Path& path);
ErrorList validateRBDVolumeSource(const RBDVolumeSource& s, const Path& path);
ErrorList validateCinderVolumeSource(const CinderVolumeSource& s, const Path& path);
ErrorList validateCephFSVolumeSource(const CephFSVolumeSource& s, const Path& path);
ErrorList validateFlexVolumeSource(const FlexVolumeSource& s, const Path& path);
ErrorList validateAzureFile(const AzureFileVolumeSource& s, const Path& path);
// The kind decides which URI form is required: Managed needs a subscription path, other kinds a
// blob URI, and without a kind the form goes unchecked.
ErrorList validateAzureDisk(const AzureDiskVolumeSource& s, const Path& path);
ErrorList validateVsphereVolumeSource(const VsphereVirtualDiskVolumeSource& s, const Path& path);
ErrorList validatePhotonPersistentDiskVolumeSource(const PhotonPersistentDiskVolumeSource& s, const Path& path);
ErrorList validatePortworxVolumeSource(const PortworxVolumeSource& s, const Path& path);
ErrorList validateScaleIOVolumeSource(const ScaleIOVolumeSource& s, const Path& path);
ErrorList validateLocalVolumeSource(const LocalVolumeSource& s, const Path& path);
ErrorList validateStorageOSVolumeSource(const StorageOSVolumeSource& s, const Path& path);
ErrorList validateStorageOSPersistentVolumeSource(const StorageOSPersistentVolumeSource& s, const Path& path);

// One element of a comma-separated registry: host:port, [v6]:port.
bool IsHostPortPair(std::string_view element);

}  // namespace unicorv::pkg::api::validation
