// Rules on persistent volumes that belong to the volume plugins rather than
// to the object's own shape: which sources may carry mount options.
#pragma once

#include <string_view>

#include "machinery/util/validation/field/field.h"
#include "pkg/api/types.h"

namespace unicorv::pkg::api::validation {

inline constexpr std::string_view kMountOptionsAnnotation = "volume.beta.corvane.internal/mount-options";

// One forbidden error when the volume carries the mount-options annotation
// (any value) and its source is not one whose plugin mounts with options.
machinery::util::validation::field::ErrorList ValidateMountOptions(const PersistentVolume& pv);

}  // namespace unicorv::pkg::api::validation
