/*
 * Supplies the rules the definition stores apply around a write, and the attributes used to select
 * definitions. On the main path defaults are filled in on create and update, and validation is
 * left to the shared validators. The status variant replaces the update steps: it first restores
 * the parts a status write may not change, then runs the status validation.
 */
#include "extensions-server/registry/customresourcedefinition/strategy.h"

#include "base/log.h"
#include "extensions-server/apis/apiextensions/v1beta1/register.h"
#include "extensions-server/apis/apiextensions/validation/validation.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::extensions_server::registry::customresourcedefinition {

namespace validation = ::unicorv::extensions_server::apis::apiextensions::validation;

namespace {

// An object of another type here is a wiring error and not bad client input, so it ends the
// process instead of returning a field error.
api::CustomResourceDefinition& Cast(runtime::Object& obj) {
  auto* crd = obj.As<api::CustomResourceDefinition>();
  if (crd == nullptr) base::LogFatal("definition registry: unexpected object {}", obj.TypeName());
  return *crd;
}

}  // namespace

void Strategy::PrepareForCreate(const rest::Context&, runtime::Object& obj) const {
  api::v1beta1::SetDefaults_CustomResourceDefinition(&Cast(obj));
}

// Defaults are applied on update as well, since a replacement may leave out fields that were
// filled in at creation. The old object is not consulted.
void Strategy::PrepareForUpdate(const rest::Context&, runtime::Object& obj, runtime::Object&) const {
  api::v1beta1::SetDefaults_CustomResourceDefinition(&Cast(obj));
}

rest::FieldErrorList Strategy::Validate(const rest::Context&, runtime::Object& obj) const {
  return validation::ValidateCustomResourceDefinition(Cast(obj));
}

rest::FieldErrorList Strategy::ValidateUpdate(const rest::Context&, runtime::Object& obj, runtime::Object& old) const {
  return validation::ValidateCustomResourceDefinitionUpdate(Cast(obj), Cast(old));
}

void StatusStrategy::PrepareForUpdate(const rest::Context&, runtime::Object& obj, runtime::Object& old) const {
  api::CustomResourceDefinition& now = Cast(obj);
  const api::CustomResourceDefinition& before = Cast(old);
  // Overwrites the incoming values without reporting a difference: a status request that also
  // changes a label from "a" to "b" succeeds with "a" still stored. It does not call the base
  // version, so no defaults are applied on this path.
  now.Spec = before.Spec;
  now.ObjectMeta.Labels = before.ObjectMeta.Labels;
  now.ObjectMeta.Annotations = before.ObjectMeta.Annotations;
  now.ObjectMeta.OwnerReferences = before.ObjectMeta.OwnerReferences;
}

rest::FieldErrorList StatusStrategy::ValidateUpdate(const rest::Context&, runtime::Object& obj,
                                                    runtime::Object& old) const {
  return validation::ValidateUpdateCustomResourceDefinitionStatus(Cast(obj), Cast(old));
}

::unicorv::server::storage::AttrFunc GetAttrs() {
  // The text is the error returned when an object of another type is given.
  return server::registry::corestore::MakeAttrFunc(server::registry::corestore::AttrSpec<api::CustomResourceDefinition>{
      "given object is not a CustomResourceDefinition.", true, nullptr});
}

::unicorv::server::storage::SelectionPredicate MatchCustomResourceDefinition(const machinery::labels::Selector& label,
                                                                            const machinery::fields::Selector& field) {
  // Builds its attribute function through GetAttrs, so a selection sees the same labels and fields
  // as the main store, which is given that function too.
  return server::registry::corestore::Match(label, field, GetAttrs());
}

}  // namespace unicorv::extensions_server::registry::customresourcedefinition
