// The v1alpha1 imagepolicy kinds; the version has no defaults.
#pragma once

#include "pkg/apis/imagepolicy/types.h"

namespace unicorv::pkg::apis::imagepolicy::v1alpha1 {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, "v1alpha1");
}

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
base::Status RegisterDefaults(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::imagepolicy::v1alpha1
