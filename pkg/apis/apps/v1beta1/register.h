// Registration of the apps v1beta1 kinds, defaults and conversions.
#pragma once

#include "machinery/runtime/scheme.h"

namespace unicorv::pkg::apis::apps::v1beta1 {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion("apps", "v1beta1");
}

// The scheme builder's defaulting step: RegisterDefaults.
base::Status addDefaultingFuncs(machinery::runtime::Scheme* scheme);
// The builder, in order: AddKnownTypes, addDefaultingFuncs, AddConversionFuncs.
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);
base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::apps::v1beta1
