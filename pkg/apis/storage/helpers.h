// The annotations that mark a storage class as the cluster's default.
#pragma once

#include "machinery/apis/meta/v1/types.h"

namespace unicorv::pkg::apis::storage {

inline constexpr char kIsDefaultStorageClassAnnotation[] = "storageclass.corvane.internal/is-default-class";
inline constexpr char kBetaIsDefaultStorageClassAnnotation[] = "storageclass.beta.corvane.internal/is-default-class";

// True when the current key, or failing that the beta key, holds exactly
// "true".
bool IsDefaultAnnotation(const machinery::apis::meta::v1::ObjectMeta& meta);

}  // namespace unicorv::pkg::apis::storage
