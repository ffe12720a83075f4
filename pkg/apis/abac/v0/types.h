// The "v0" policy rule: flat fields, no API group, no non-resource path.
// It converts into the internal rule only.
#pragma once

#include <string>

#include "pkg/apis/abac/types.h"

namespace unicorv::pkg::apis::abac::v0 {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, "v0");
}

struct Policy {
  metav1::TypeMeta TypeMeta;
  std::string User;
  std::string Group;
  bool Readonly = false;
  std::string Resource;
  std::string Namespace;
  bool operator==(const Policy&) const = default;
};
UNICORV_DECLARE_RECORD(Policy);

// A rule that names neither a user nor a group is for every authenticated
// user: it gets the group "system:authenticated". Never fails.
base::Status Convert_v0_Policy_To_abac_Policy(const Policy& in, abac::Policy& out);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
base::Status AddConversionFuncs(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::abac::v0
