// How definitions are written: the main path stores what the client sent
// (status included); the status path keeps the stored spec, labels,
// annotations and owner references and takes everything else, finalizers
// included (the finalizer controller removes its finalizer there).
#pragma once

#include <memory>

#include "extensions-server/apis/apiextensions/types.h"
#include "machinery/runtime/scheme.h"
#include "server/registry/rest/names.h"
#include "server/registry/rest/strategy.h"
#include "server/storage/interfaces.h"

namespace unicorv::extensions_server::registry::customresourcedefinition {

namespace rest = ::unicorv::server::registry::rest;
namespace runtime = ::unicorv::machinery::runtime;
namespace api = ::unicorv::extensions_server::apis::apiextensions;

class Strategy : public rest::SchemeTyper,
                 public rest::SimpleNameGenerator,
                 public rest::RESTCreateStrategy,
                 public rest::RESTUpdateStrategy,
                 public rest::RESTDeleteStrategy {
 public:
  explicit Strategy(const runtime::Scheme* scheme) : rest::SchemeTyper(scheme) {}
  bool NamespaceScoped() const override { return false; }
  bool AllowCreateOnUpdate() const override { return false; }
  bool AllowUnconditionalUpdate() const override { return false; }
  // The v1beta1 defaults: decoding into the shared record skips the
  // scheme's defaulting, so a write applies them here.
  void PrepareForCreate(const rest::Context&, runtime::Object& obj) const override;
  rest::FieldErrorList Validate(const rest::Context&, runtime::Object& obj) const override;
  void Canonicalize(runtime::Object&) const override {}
  void PrepareForUpdate(const rest::Context&, runtime::Object& obj, runtime::Object&) const override;
  rest::FieldErrorList ValidateUpdate(const rest::Context&, runtime::Object& obj, runtime::Object& old) const override;
};

class StatusStrategy final : public Strategy {
 public:
  using Strategy::Strategy;
  void PrepareForUpdate(const rest::Context&, runtime::Object& obj, runtime::Object& old) const override;
  rest::FieldErrorList ValidateUpdate(const rest::Context&, runtime::Object& obj, runtime::Object& old) const override;
};

// Labels, and "metadata.name" and "metadata.namespace" (always empty).
::unicorv::server::storage::AttrFunc GetAttrs();
// The selection of list and watch: the two selectors over GetAttrs.
::unicorv::server::storage::SelectionPredicate MatchCustomResourceDefinition(const machinery::labels::Selector& label,
                                                                            const machinery::fields::Selector& field);

}  // namespace unicorv::extensions_server::registry::customresourcedefinition
