// Registration of the authorization v1 kinds: the three access reviews
// (records in types.h; the self review is the internal one) and the spec
// conversions of conversion.h. No defaults.
#pragma once

#include <string>
#include <vector>

#include "machinery/runtime/scheme.h"
#include "pkg/apis/authorization/types.h"

namespace unicorv::pkg::apis::authorization::v1 {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, "v1");
}

// The values of one key of a user's extra information.
using ExtraValue = std::vector<std::string>;
// "[a b]": the values unquoted, separated by blanks.
std::string String(const ExtraValue& v);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
base::Status addDefaultingFuncs(machinery::runtime::Scheme* scheme);
// In order: AddKnownTypes, addDefaultingFuncs (empty), then RegisterConversions
// (conversion.h).
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::authorization::v1
