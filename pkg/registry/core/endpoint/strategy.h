// Endpoints: created by updates, stored in the canonical (repacked) form.
#pragma once

#include <memory>

#include "pkg/api/types.h"
#include "pkg/registry/core/corestore/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::core::endpoint {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace api = ::unicorv::pkg::api;
namespace rest = ::unicorv::server::registry::rest;

class EndpointsStrategy final : public corestore::Strategy<api::Endpoints> {
 public:
  bool AllowCreateOnUpdate() const override { return true; }

 protected:
  rest::FieldErrorList ValidateNew(const rest::Context&, api::Endpoints& ep) const override;
  rest::FieldErrorList ValidateChange(const rest::Context&, api::Endpoints& ep, api::Endpoints& old) const override;
  void Canonical(api::Endpoints& ep) const override;
};

std::shared_ptr<const EndpointsStrategy> Strategy();
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::core::endpoint
