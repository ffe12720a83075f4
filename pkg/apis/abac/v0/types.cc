/*
 * Registers the flat v0 policy rule and widens it into the internal rule. The conversion fills in
 * what v0 leaves out or cannot express: an omitted namespace or resource becomes "*", and the API
 * group is "*" for every rule. AddConversionFuncs hooks it into the scheme for the v0 to internal
 * direction only.
 */
#include "pkg/apis/abac/v0/types.h"

namespace unicorv::pkg::apis::abac::v0 {

namespace runtime = machinery::runtime;

UNICORV_RECORD(Policy,
    UNICORV_INLINE(TypeMeta),
    UNICORV_FIELD(User, "user,omitempty"),
    UNICORV_FIELD(Group, "group,omitempty"),
    UNICORV_FIELD(Readonly, "readonly,omitempty"),
    UNICORV_FIELD(Resource, "resource,omitempty"),
    UNICORV_FIELD(Namespace, "namespace,omitempty"))

base::Status Convert_v0_Policy_To_abac_Policy(const Policy& in, abac::Policy& out) {
  abac::PolicySpec spec;
  spec.User = in.User;
  spec.Group = in.Group;
  spec.Namespace = in.Namespace;
  spec.Resource = in.Resource;
  spec.Readonly = in.Readonly;
  // A v0 rule without a subject is meant for every authenticated user.
  if (in.User.empty() && in.Group.empty()) spec.Group = "system:authenticated";
  // A "*" in either field replaces the whole subject: user "bob" with group "*" ends as user ""
  // and group "system:authenticated", so "bob" is dropped.
  if (in.User == "*" || in.Group == "*") {
    spec.Group = "system:authenticated";
    spec.User = "";
  }
  if (in.Namespace.empty()) spec.Namespace = "*";
  if (in.Resource.empty()) spec.Resource = "*";
  spec.APIGroup = "*";
  // Tests the input, since spec already holds the wildcards by now. A rule with only user "alice"
  // gets "*" here, while adding resource "pods" leaves the path empty.
  if (in.Namespace.empty() && in.Resource.empty()) spec.NonResourcePath = "*";
  out.Spec = std::move(spec);
  return base::OkStatus();
}

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  scheme->AddKnownTypes<Policy>(SchemeGroupVersion());
  return base::OkStatus();
}

base::Status AddConversionFuncs(runtime::Scheme* scheme) {
  scheme->AddConversionFunc<Policy, abac::Policy>(
      [](const Policy& in, abac::Policy& out, machinery::conversion::Scope&) {
        return Convert_v0_Policy_To_abac_Policy(in, out);
      });
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes, AddConversionFuncs});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::abac::v0
