/*
 * Registers the policy records under v1beta1 and runs the meta package's AddToGroupVersion for
 * that version. AddToScheme drives both builder steps.
 */
#include "pkg/apis/policy/v1beta1/register.h"

#include "machinery/apis/meta/v1/register.h"

namespace unicorv::pkg::apis::policy::v1beta1 {

// Ignores the scheme and succeeds: the builder has a defaulting step that changes no object.
base::Status RegisterDefaults(machinery::runtime::Scheme*) { return base::OkStatus(); }

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme) {
  scheme->AddKnownTypes<PodDisruptionBudget, PodDisruptionBudgetList, Eviction>(SchemeGroupVersion());
  metav1::AddToGroupVersion(scheme, SchemeGroupVersion());
  return base::OkStatus();
}

machinery::runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new machinery::runtime::SchemeBuilder({AddKnownTypes, RegisterDefaults});
  return *b;
}

base::Status AddToScheme(machinery::runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::policy::v1beta1
