// LimitRange objects: validation, and a generated name for one created
// without a name.
#pragma once

#include <memory>

#include "pkg/api/types.h"
#include "pkg/registry/core/corestore/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::core::limitrange {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace api = ::unicorv::pkg::api;
namespace rest = ::unicorv::server::registry::rest;

class LimitRangeStrategy : public corestore::Strategy<api::LimitRange>, public rest::RESTExportStrategy {
 public:
  bool AllowCreateOnUpdate() const override { return true; }
  // Nothing beyond the store's metadata cleaning.
  rest::Error Export(const rest::Context&, machinery::runtime::Object&, bool) const override { return {}; }

 protected:
  // An empty name becomes a fresh UUID. This runs before the store applies
  // a generate-name prefix, so such a prefix has no effect here.
  void PrepareCreate(const rest::Context&, api::LimitRange& o) const override;
  rest::FieldErrorList ValidateNew(const rest::Context&, api::LimitRange& o) const override;
  rest::FieldErrorList ValidateChange(const rest::Context&, api::LimitRange& o, api::LimitRange& old) const override;
};

std::shared_ptr<const LimitRangeStrategy> Strategy();
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::core::limitrange
