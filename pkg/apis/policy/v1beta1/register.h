// The policy v1beta1 version: the internal records as they are, with no
// defaults; disruption budgets and evictions convert by copy.
#pragma once

#include "machinery/runtime/scheme.h"
#include "pkg/apis/policy/types.h"

namespace unicorv::pkg::apis::policy::v1beta1 {

using policy::Eviction;
using policy::PodDisruptionBudget;
using policy::PodDisruptionBudgetList;
using policy::PodDisruptionBudgetSpec;
using policy::PodDisruptionBudgetStatus;

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion("policy", "v1beta1");
}

// Records no defaulting function. Never fails.
base::Status RegisterDefaults(machinery::runtime::Scheme* scheme);
// The builder, in order: AddKnownTypes, RegisterDefaults.
base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::policy::v1beta1
