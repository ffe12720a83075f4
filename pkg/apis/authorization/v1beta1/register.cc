/*
 * Enters the v1beta1 access reviews into a scheme. AddToScheme runs the shared builder, whose
 * steps add the kinds and leave defaults and conversions alone.
 */
#include "pkg/apis/authorization/v1beta1/register.h"

#include "fmt/format.h"
#include "machinery/apis/meta/v1/register.h"

namespace unicorv::pkg::apis::authorization::v1beta1 {

namespace runtime = machinery::runtime;

// An empty list gives "[]".
std::string String(const ExtraValue& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  // These names resolve to the records of the enclosing authorization namespace, as this one
  // declares none.
  scheme->AddKnownTypes<SelfSubjectAccessReview, SubjectAccessReview, LocalSubjectAccessReview>(SchemeGroupVersion());
  machinery::apis::meta::v1::AddToGroupVersion(scheme, SchemeGroupVersion());
  return base::OkStatus();
}

// This version has no defaults.
base::Status addDefaultingFuncs(runtime::Scheme*) { return base::OkStatus(); }
// Only the one-to-one conversions: nothing to register by hand.
base::Status addConversionFuncs(runtime::Scheme*) { return base::OkStatus(); }

// Built on first use and never freed.
runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes, addDefaultingFuncs, addConversionFuncs});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::authorization::v1beta1
