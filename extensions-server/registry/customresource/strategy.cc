/*
 * Checks custom resources on create and update and tells storage how to select them. Both
 * validations first make sure the object is a CustomResource, then compare kind and apiVersion
 * with the definition's, and reach the metadata rules only when that passed. Selection takes
 * another path: the match joins the two selectors with the function from GetAttrs, which reads
 * labels and fields from an object.
 */
#include "extensions-server/registry/customresource/strategy.h"

#include <fmt/format.h>

#include "extensions-server/registry/customresource/types.h"
#include "machinery/api/validation/objectmeta.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::extensions_server::registry::customresource {

namespace field = ::unicorv::machinery::util::validation::field;
namespace mvalidation = ::unicorv::machinery::api::validation;

namespace {

// The object as a custom resource, or the reason it is none.
base::Result<CustomResource*> As(runtime::Object& obj) {
  auto* cr = obj.As<CustomResource>();
  if (cr == nullptr) return base::InvalidArgument(obj.TypeName() + " is not a custom resource");
  return cr;
}

// Returns at most one error, the kind before the version. With group "stable.sample.test" and
// version "v1" the apiVersion must be exactly "stable.sample.test/v1"; "stable.sample.test/v2" is
// refused.
rest::FieldErrorList CheckKind(const CustomResource& cr, const runtime::GroupVersionKind& want) {
  if (cr.TypeMeta.Kind != want.Kind) {
    return {field::Invalid(field::NewPath("kind"), cr.TypeMeta.Kind, fmt::format("must be {}", want.Kind))};
  }
  const std::string gv = want.Group + "/" + want.Version;
  if (cr.TypeMeta.APIVersion != gv) {
    return {field::Invalid(field::NewPath("apiVersion"), cr.TypeMeta.APIVersion, fmt::format("must be {}", gv))};
  }
  return {};
}

}  // namespace

rest::FieldErrorList CustomResourceValidator::Validate(const rest::Context&, runtime::Object& obj) const {
  auto cr = As(obj);
  // The error is put at "metadata" with a default bad value, as there is no custom resource to
  // quote from.
  if (!cr.ok()) return {field::Invalid(field::NewPath("metadata"), field::BadValue(), cr.status().message())};
  if (auto errs = CheckKind(**cr, Kind); !errs.empty()) return errs;
  return mvalidation::ValidateObjectMeta((*cr)->ObjectMeta, NamespaceScoped, mvalidation::NameIsDNSSubdomain,
                                         field::NewPath("metadata"));
}

rest::FieldErrorList CustomResourceValidator::ValidateUpdate(const rest::Context&, runtime::Object& obj,
                                                             runtime::Object& old) const {
  auto cr = As(obj);
  if (!cr.ok()) return {field::Invalid(field::NewPath("metadata"), field::BadValue(), cr.status().message())};
  auto before = As(old);
  if (!before.ok()) return {field::Invalid(field::NewPath("metadata"), field::BadValue(), before.status().message())};
  // Kind and version are checked on the new object alone; the old one serves the metadata
  // comparison below.
  if (auto errs = CheckKind(**cr, Kind); !errs.empty()) return errs;
  return mvalidation::ValidateObjectMetaUpdate((*cr)->ObjectMeta, (*before)->ObjectMeta, field::NewPath("metadata"));
}

::unicorv::server::storage::AttrFunc CustomResourceDefinitionStorageStrategy::GetAttrs() const {
  // The flag is copied, not read through this, so the function stays valid after the strategy is
  // gone.
  return [namespaced = namespace_scoped_](runtime::Object& obj) -> base::Result<::unicorv::server::storage::Attrs> {
    const auto* cr = obj.As<CustomResource>();
    if (cr == nullptr) return base::InvalidArgument(obj.TypeName() + " is not a custom resource");
    ::unicorv::server::storage::Attrs a;
    a.Labels = cr->ObjectMeta.Labels;
    a.Fields =
        server::registry::corestore::ObjectMetaFieldsSet(cr->ObjectMeta.Name, cr->ObjectMeta.Namespace, namespaced);
    // Initializers that are present but empty also mark the object uninitialized, as has_value
    // tests presence.
    a.Uninitialized = cr->ObjectMeta.Initializers.has_value();
    return a;
  };
}

::unicorv::server::storage::SelectionPredicate CustomResourceDefinitionStorageStrategy::MatchCustomResourceDefinitionStorage(
    const machinery::labels::Selector& label, const machinery::fields::Selector& field) const {
  return server::registry::corestore::Match(label, field, GetAttrs());
}

}  // namespace unicorv::extensions_server::registry::customresource
