// Registration of the core v1 kinds: known types, defaulting walkers,
// conversions with field-label conversions, and the conversion fast path.
#pragma once

#include "machinery/runtime/scheme.h"

namespace unicorv::pkg::api::v1 {

inline constexpr char kGroupName[] = "";
inline machinery::runtime::GroupVersion SchemeGroupVersion() { return machinery::runtime::GroupVersion("", "v1"); }

// The scheme builder's defaulting step: RegisterDefaults (defaults.h).
base::Status addDefaultingFuncs(machinery::runtime::Scheme* scheme);
// The v1 builder, in order: AddKnownTypes, addDefaultingFuncs,
// AddConversionFuncs, AddFastPathConversionFuncs.
machinery::runtime::SchemeBuilder& SchemeBuilder();
// Runs the builder; stops at and returns the first error.
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

// The 44 v1 kinds, Status, and the kinds every group version shares.
base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::api::v1
