// Config maps: validation only.
#pragma once

#include <memory>

#include "pkg/api/types.h"
#include "pkg/registry/core/corestore/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::core::configmap {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace api = ::unicorv::pkg::api;
namespace rest = ::unicorv::server::registry::rest;

class ConfigMapStrategy final : public corestore::Strategy<api::ConfigMap> {
 protected:
  rest::FieldErrorList ValidateNew(const rest::Context&, api::ConfigMap& cm) const override;
  rest::FieldErrorList ValidateChange(const rest::Context&, api::ConfigMap& cm, api::ConfigMap& old) const override;
};

std::shared_ptr<const ConfigMapStrategy> Strategy();
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::core::configmap
