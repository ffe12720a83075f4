// The strategy of one custom resource: objects must carry the definition's
// kind and apiVersion and valid metadata; everything else is stored as the
// client sent it. Updates need the resource version they read and never
// create.
#pragma once

#include <memory>

#include "machinery/runtime/interfaces.h"
#include "server/registry/rest/names.h"
#include "server/registry/rest/strategy.h"
#include "server/storage/interfaces.h"

namespace unicorv::extensions_server::registry::customresource {

namespace rest = ::unicorv::server::registry::rest;
namespace runtime = ::unicorv::machinery::runtime;

struct CustomResourceValidator {
  bool NamespaceScoped = false;
  runtime::GroupVersionKind Kind;

  rest::FieldErrorList Validate(const rest::Context& ctx, runtime::Object& obj) const;
  rest::FieldErrorList ValidateUpdate(const rest::Context& ctx, runtime::Object& obj, runtime::Object& old) const;
};

class CustomResourceDefinitionStorageStrategy final : public rest::SchemeTyper,
                                                      public rest::SimpleNameGenerator,
                                                      public rest::RESTCreateStrategy,
                                                      public rest::RESTUpdateStrategy,
                                                      public rest::RESTDeleteStrategy {
 public:
  CustomResourceDefinitionStorageStrategy(const runtime::ObjectTyper* typer, bool namespace_scoped,
                                          CustomResourceValidator validator)
      : rest::SchemeTyper(typer), namespace_scoped_(namespace_scoped), validator_(std::move(validator)) {}

  bool NamespaceScoped() const override { return namespace_scoped_; }
  bool AllowCreateOnUpdate() const override { return false; }
  bool AllowUnconditionalUpdate() const override { return false; }
  void PrepareForCreate(const rest::Context&, runtime::Object&) const override {}
  void PrepareForUpdate(const rest::Context&, runtime::Object&, runtime::Object&) const override {}
  void Canonicalize(runtime::Object&) const override {}
  rest::FieldErrorList Validate(const rest::Context& ctx, runtime::Object& obj) const override {
    return validator_.Validate(ctx, obj);
  }
  rest::FieldErrorList ValidateUpdate(const rest::Context& ctx, runtime::Object& obj,
                                      runtime::Object& old) const override {
    return validator_.ValidateUpdate(ctx, obj, old);
  }
  // Labels, "metadata.name" and, when namespaced, "metadata.namespace".
  ::unicorv::server::storage::AttrFunc GetAttrs() const;
  // The selection of list and watch: the two selectors over GetAttrs.
  ::unicorv::server::storage::SelectionPredicate MatchCustomResourceDefinitionStorage(
      const machinery::labels::Selector& label, const machinery::fields::Selector& field) const;

 private:
  bool namespace_scoped_;
  CustomResourceValidator validator_;
};

}  // namespace unicorv::extensions_server::registry::customresource
