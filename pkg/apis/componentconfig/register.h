// Registration of the internal component configuration kinds.
#pragma once

#include "machinery/runtime/interfaces.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::pkg::apis::componentconfig {

inline constexpr char kGroupName[] = "componentconfig";
inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, machinery::runtime::kAPIVersionInternal);
}

// The proxy, scheduler and node agent records, in that order. The controller
// manager's record is not a kind.
base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::componentconfig
