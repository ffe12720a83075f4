// PodTemplate objects: validation only.
#pragma once

#include <memory>

#include "pkg/api/types.h"
#include "pkg/registry/core/corestore/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::core::podtemplate {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace api = ::unicorv::pkg::api;
namespace rest = ::unicorv::server::registry::rest;

// Serves both as the storage strategy and as the export strategy, so one object can fill both
// roles. It overrides no prepare step, leaving those to the base class.
class PodTemplateStrategy : public corestore::Strategy<api::PodTemplate>, public rest::RESTExportStrategy {
 public:
  // Nothing beyond the store's metadata cleaning.
  rest::Error Export(const rest::Context&, machinery::runtime::Object&, bool) const override { return {}; }

 protected:
  rest::FieldErrorList ValidateNew(const rest::Context&, api::PodTemplate& o) const override;
  // Gets the stored object too, because some rules depend on what changed.
  rest::FieldErrorList ValidateChange(const rest::Context&, api::PodTemplate& o, api::PodTemplate& old) const override;
};

// Returns the same const object on each call.
std::shared_ptr<const PodTemplateStrategy> Strategy();
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::core::podtemplate
