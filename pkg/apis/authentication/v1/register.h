// Registration of the authentication v1 kinds (the internal records serve
// this version). No defaults, no hand-written conversions.
#pragma once

#include "pkg/apis/authentication/types.h"

namespace unicorv::pkg::apis::authentication::v1 {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, "v1");
}

// TokenReview, then the kinds every group version shares.
base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
base::Status addDefaultingFuncs(machinery::runtime::Scheme* scheme);
base::Status addConversionFuncs(machinery::runtime::Scheme* scheme);
// In order: AddKnownTypes, addDefaultingFuncs, addConversionFuncs (both empty).
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::authentication::v1
