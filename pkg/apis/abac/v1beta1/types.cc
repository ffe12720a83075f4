/*
 * Registers the v1beta1 policy rule and its conversion to the internal rule, which copies the spec
 * and rewrites only a "*" subject. Unlike v0, fields left empty stay empty, so a rule without a
 * subject gets no group.
 */
#include "pkg/apis/abac/v1beta1/types.h"

namespace unicorv::pkg::apis::abac::v1beta1 {

namespace runtime = machinery::runtime;

UNICORV_RECORD(PolicySpec,
    UNICORV_FIELD(User, "user,omitempty"),
    UNICORV_FIELD(Group, "group,omitempty"),
    UNICORV_FIELD(Readonly, "readonly,omitempty"),
    UNICORV_FIELD(APIGroup, "apiGroup,omitempty"),
    UNICORV_FIELD(Resource, "resource,omitempty"),
    UNICORV_FIELD(Namespace, "namespace,omitempty"),
    UNICORV_FIELD(NonResourcePath, "nonResourcePath,omitempty"))
UNICORV_RECORD(Policy,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(Spec, "spec"))

base::Status Convert_v1beta1_Policy_To_abac_Policy(const Policy& in, abac::Policy& out) {
  const PolicySpec& s = in.Spec;
  // Filled by position, so the order must match the members of the internal PolicySpec. Six of the
  // seven are strings, and swapping two of them would still compile.
  out.Spec = {s.User, s.Group, s.Readonly, s.APIGroup, s.Resource, s.Namespace, s.NonResourcePath};
  // User "*" with group "admins" ends as user "" and group "system:authenticated"; "admins" is not
  // kept.
  if (s.User == "*" || s.Group == "*") {
    out.Spec.Group = "system:authenticated";
    out.Spec.User = "";
  }
  return base::OkStatus();
}

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  scheme->AddKnownTypes<Policy>(SchemeGroupVersion());
  return base::OkStatus();
}

base::Status AddConversionFuncs(runtime::Scheme* scheme) {
  // Takes precedence over the field-by-field conversion in this direction;
  // internal to v1beta1 stays field by field.
  scheme->AddConversionFunc<Policy, abac::Policy>(
      [](const Policy& in, abac::Policy& out, machinery::conversion::Scope&) {
        return Convert_v1beta1_Policy_To_abac_Policy(in, out);
      });
  return base::OkStatus();
}

// Adds nothing to the scheme; it only fills the defaults step in the builder's list.
base::Status RegisterDefaults(runtime::Scheme*) { return base::OkStatus(); }

runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes, AddConversionFuncs, RegisterDefaults});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::abac::v1beta1
