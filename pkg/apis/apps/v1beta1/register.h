// Registration of the apps v1beta1 kinds, defaults and conversions.
#pragma once

#include "machinery/runtime/scheme.h"

namespace unicorv::pkg::apis::apps::v1beta1 {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion("apps", "v1beta1");
}

// The builder, in order: AddKnownTypes, RegisterDefaults, AddConversionFuncs.
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);
base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::apps::v1beta1
