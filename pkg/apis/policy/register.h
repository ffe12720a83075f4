// Registration of the policy group's internal kinds.
#pragma once

#include "machinery/runtime/interfaces.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::pkg::apis::policy {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion("policy", machinery::runtime::kAPIVersionInternal);
}

// PodDisruptionBudget, PodDisruptionBudgetList, Eviction.
base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::policy
