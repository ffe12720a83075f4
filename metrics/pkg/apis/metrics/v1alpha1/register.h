// The v1alpha1 resource metrics kinds.
#pragma once

#include "metrics/pkg/apis/metrics/types.h"

namespace unicorv::metrics::pkg::apis::metrics::v1alpha1 {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, "v1alpha1");
}

// The four kinds and the common option kinds.
base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::metrics::pkg::apis::metrics::v1alpha1
