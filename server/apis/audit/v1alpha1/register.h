// The v1alpha1 audit kinds (the internal records serve this version); the
// version has no defaults.
#pragma once

#include "server/apis/audit/types.h"

namespace unicorv::server::apis::audit::v1alpha1 {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, "v1alpha1");
}

// The four kinds, then the common metadata kinds of this group version.
base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::server::apis::audit::v1alpha1
