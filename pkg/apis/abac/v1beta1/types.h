// The "v1beta1" policy rule: the internal fields under "spec".
#pragma once

#include <string>

#include "pkg/apis/abac/types.h"

namespace unicorv::pkg::apis::abac::v1beta1 {

// kGroupName comes from the enclosing abac namespace, so this version shares its group with the
// internal form and differs only in the version.
inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, "v1beta1");
}

// Has the same members in the same order as the internal PolicySpec but is a distinct type, so the
// scheme can tell the two apart. A field added to one needs its counterpart here and in the
// conversion.
struct PolicySpec {
  std::string User;
  std::string Group;
  bool Readonly = false;
  std::string APIGroup;
  std::string Resource;
  std::string Namespace;
  std::string NonResourcePath;
  bool operator==(const PolicySpec&) const = default;
};
UNICORV_DECLARE_RECORD(PolicySpec);

struct Policy {
  metav1::TypeMeta TypeMeta;
  PolicySpec Spec;
  bool operator==(const Policy&) const = default;
};
UNICORV_DECLARE_RECORD(Policy);

// Copies the spec; a "*" user or group becomes the authenticated group.
base::Status Convert_v1beta1_Policy_To_abac_Policy(const Policy& in, abac::Policy& out);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
// Needed besides AddKnownTypes: without it a "*" subject would not be rewritten.
base::Status AddConversionFuncs(machinery::runtime::Scheme* scheme);
base::Status RegisterDefaults(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::abac::v1beta1
