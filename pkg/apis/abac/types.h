// Attribute-based access policy rules: the internal form that the
// attribute-based authorizer matches, and the group's own scheme and codecs
// (not the API model's). Include pkg/apis/abac/latest to get a scheme that
// knows every wire version.
#pragma once

#include <string>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/serializer/codec_factory.h"

namespace unicorv::pkg::apis::abac {

namespace metav1 = machinery::apis::meta::v1;

inline constexpr char kGroupName[] = "abac.authorization.corvane.internal";
inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, machinery::runtime::kAPIVersionInternal);
}

struct PolicySpec {
  std::string User;   // "*": every user
  std::string Group;  // "*": every group
  bool Readonly = false;
  std::string APIGroup;
  std::string Resource;
  std::string Namespace;
  std::string NonResourcePath;  // "*" or "/prefix/*" match paths under it
  bool operator==(const PolicySpec&) const = default;
};
UNICORV_DECLARE_RECORD(PolicySpec);

struct Policy {
  metav1::TypeMeta TypeMeta;
  PolicySpec Spec;
  bool operator==(const Policy&) const = default;
};
UNICORV_DECLARE_RECORD(Policy);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

// The policy scheme, holding the internal kind from first use on.
machinery::runtime::Scheme& PolicyScheme();
const machinery::runtime::serializer::CodecFactory& PolicyCodecs();

}  // namespace unicorv::pkg::apis::abac
