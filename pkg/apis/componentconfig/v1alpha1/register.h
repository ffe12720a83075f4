// Registration of the "v1alpha1" component configuration kinds and their
// defaults. Conversions to the internal records go field by field by name.
#pragma once

#include "machinery/runtime/scheme.h"

namespace unicorv::pkg::apis::componentconfig::v1alpha1 {

inline constexpr char kGroupName[] = "componentconfig";
inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, "v1alpha1");
}

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
// AddKnownTypes, then the defaulting walkers.
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::componentconfig::v1alpha1
