// The v1 storage kinds; the version has no defaults.
#pragma once

#include "pkg/apis/storage/types.h"

namespace unicorv::pkg::apis::storage::v1 {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, "v1");
}

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
base::Status RegisterDefaults(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::storage::v1
