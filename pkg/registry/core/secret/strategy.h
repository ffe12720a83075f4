// Secrets: validation, the "type" field and the export refusal of
// service-account token secrets.
#pragma once

#include <memory>

#include "pkg/api/types.h"
#include "pkg/registry/core/corestore/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::core::secret {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace api = ::unicorv::pkg::api;
namespace rest = ::unicorv::server::registry::rest;

class SecretStrategy final : public corestore::Strategy<api::Secret>, public rest::RESTExportStrategy {
 public:
  // Exact exports pass untouched; otherwise token secrets are refused (422).
  rest::Error Export(const rest::Context& ctx, machinery::runtime::Object& obj, bool exact) const override;

 protected:
  rest::FieldErrorList ValidateNew(const rest::Context&, api::Secret& s) const override;
  rest::FieldErrorList ValidateChange(const rest::Context&, api::Secret& s, api::Secret& old) const override;
};

std::shared_ptr<const SecretStrategy> Strategy();
const server::registry::corestore::AttrSpec<api::Secret>& Attrs();
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::core::secret
