// Registration of the autoscaling group's internal kinds.
#pragma once

#include "machinery/runtime/interfaces.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::pkg::apis::autoscaling {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion("autoscaling", machinery::runtime::kAPIVersionInternal);
}

// Scale, HorizontalPodAutoscaler, HorizontalPodAutoscalerList.
base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::autoscaling
