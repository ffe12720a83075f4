// Persistent volumes and claims on create, update and status update.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "pkg/api/types.h"
#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::api::validation {

inline constexpr std::string_view kBetaStorageClassAnnotation = "volume.beta.corvane.internal/storage-class";

ErrorList ValidatePersistentVolume(const PersistentVolume& pv);
// The metadata update rule, the create rules on the new volume; the new
// volume keeps the stored status.
ErrorList ValidatePersistentVolumeUpdate(PersistentVolume& now, PersistentVolume& before);
// The new volume keeps the stored spec.
ErrorList ValidatePersistentVolumeStatusUpdate(PersistentVolume& now, PersistentVolume& before);
ErrorList ValidatePersistentVolumeClaim(const PersistentVolumeClaim& pvc);
ErrorList ValidatePersistentVolumeClaimSpec(const PersistentVolumeClaimSpec& spec, const Path& path);
// The spec is frozen except for binding (volumeName from empty, once); the
// new claim keeps the stored status. The stored claim is not changed.
ErrorList ValidatePersistentVolumeClaimUpdate(PersistentVolumeClaim& now, const PersistentVolumeClaim& before);
// The new claim keeps the stored spec.
ErrorList ValidatePersistentVolumeClaimStatusUpdate(PersistentVolumeClaim& now, PersistentVolumeClaim& before);
// Whether required node terms were given, and the errors.
std::pair<bool, ErrorList> validateStorageNodeAffinityAnnotation(const std::map<std::string, std::string>& annotations,
                                                                 const Path& path);

// Lexical cleaning of a slash-separated path ("//" and "/tmp/.." give "/").
std::string CleanPath(std::string_view path);

}  // namespace unicorv::pkg::api::validation
