// Registration of the extensions group's internal kinds.
#pragma once

#include "machinery/runtime/interfaces.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::pkg::apis::extensions {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion("extensions", machinery::runtime::kAPIVersionInternal);
}

// Registers the 19 internal kinds; adds no watch-event or option kinds.
base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::extensions
