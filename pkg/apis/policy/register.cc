/*
 * Registers the internal policy kinds with a scheme, through a builder whose one step is
 * AddKnownTypes.
 */
#include "pkg/apis/policy/register.h"

#include "pkg/apis/policy/types.h"

namespace unicorv::pkg::apis::policy {

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme) {
  scheme->AddKnownTypes<PodDisruptionBudget, PodDisruptionBudgetList, Eviction>(SchemeGroupVersion());
  return base::OkStatus();
}

machinery::runtime::SchemeBuilder& SchemeBuilder() {
  // Allocated on the first call and never freed, so the returned reference stays valid.
  static auto* b = new machinery::runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(machinery::runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::policy
