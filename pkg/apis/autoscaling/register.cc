/*
 * Enters the autoscaling group's internal kinds into a scheme. AddToScheme runs a builder that is
 * created on first use and never freed, and whose single step is AddKnownTypes.
 */
#include "pkg/apis/autoscaling/register.h"

#include "pkg/apis/autoscaling/types.h"

namespace unicorv::pkg::apis::autoscaling {

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme) {
  scheme->AddKnownTypes<Scale, HorizontalPodAutoscaler, HorizontalPodAutoscalerList>(SchemeGroupVersion());
  return base::OkStatus();
}

machinery::runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new machinery::runtime::SchemeBuilder({AddKnownTypes});
  return *b;
}

base::Status AddToScheme(machinery::runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::autoscaling
