// The v1beta1 wire form of APIService: the internal records under the
// external group version, with the common metadata kinds. No defaults.
#pragma once

#include "aggregator/apis/apiregistration/types.h"

namespace unicorv::aggregator::apis::apiregistration::v1beta1 {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, "v1beta1");
}

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::aggregator::apis::apiregistration::v1beta1
