/*
 * Registers the definition records as v1beta1 and fills in what a client left out of a spec.
 * AddToScheme runs the builder's two functions, one for the types and one for their defaulting.
 * The defaults touch the spec alone, never the status.
 */
#include "extensions-server/apis/apiextensions/v1beta1/register.h"

#include "base/strings/text.h"
#include "machinery/apis/meta/v1/register.h"

namespace unicorv::extensions_server::apis::apiextensions::v1beta1 {

namespace runtime = machinery::runtime;

void SetDefaults_CustomResourceDefinitionSpec(CustomResourceDefinitionSpec* spec) {
  if (spec->Scope.empty()) spec->Scope = kNamespaceScoped;
  // Needs no check of the kind: an empty kind gives an empty singular, which validation then
  // reports as required.
  if (spec->Names.Singular.empty()) spec->Names.Singular = base::strings::ToLower(spec->Names.Kind);
  // Without the check of the kind, a definition that has none would get the list kind "List" and
  // hide the missing value.
  if (spec->Names.ListKind.empty() && !spec->Names.Kind.empty()) spec->Names.ListKind = spec->Names.Kind + "List";
}

void SetDefaults_CustomResourceDefinition(CustomResourceDefinition* obj) {
  SetDefaults_CustomResourceDefinitionSpec(&obj->Spec);
}

namespace {

base::Status AddDefaultingFuncs(runtime::Scheme* scheme) {
  scheme->AddTypeDefaultingFunc<CustomResourceDefinition>(SetDefaults_CustomResourceDefinition);
  return base::OkStatus();
}

}  // namespace

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  scheme->AddKnownTypes<CustomResourceDefinition, CustomResourceDefinitionList>(SchemeGroupVersion());
  // Adds the common meta kinds, such as ListOptions, to this group version; the internal
  // registration does not do this.
  machinery::apis::meta::v1::AddToGroupVersion(scheme, SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes, AddDefaultingFuncs});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::extensions_server::apis::apiextensions::v1beta1
