// Registration of the authorization v1beta1 kinds: the three access reviews
// (the internal records serve this version). No defaults, no hand-written
// conversions.
#pragma once

#include <string>
#include <vector>

#include "machinery/runtime/scheme.h"
#include "pkg/apis/authorization/types.h"

namespace unicorv::pkg::apis::authorization::v1beta1 {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, "v1beta1");
}

// The values of one key of a user's extra information.
using ExtraValue = std::vector<std::string>;
// "[a b]": the values unquoted, separated by blanks.
std::string String(const ExtraValue& v);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
base::Status addDefaultingFuncs(machinery::runtime::Scheme* scheme);
base::Status addConversionFuncs(machinery::runtime::Scheme* scheme);
// In order: AddKnownTypes, addDefaultingFuncs, addConversionFuncs (both empty).
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::authorization::v1beta1
