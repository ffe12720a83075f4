// The v1alpha1 role-based access control kinds (no defaults of their own).
#pragma once

#include "pkg/apis/rbac/types.h"

namespace unicorv::pkg::apis::rbac::v1alpha1 {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, "v1alpha1");
}

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::rbac::v1alpha1
