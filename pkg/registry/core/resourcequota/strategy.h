// ResourceQuota objects: the main path never writes the status and "status" never the spec.
#pragma once

#include <memory>

#include "pkg/api/types.h"
#include "pkg/registry/core/corestore/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::core::resourcequota {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace api = ::unicorv::pkg::api;
namespace rest = ::unicorv::server::registry::rest;

// The hooks take the typed quota by mutable reference and change it in place.
class ResourceQuotaStrategy : public corestore::Strategy<api::ResourceQuota> {
 public:

 protected:
  // A client that sends 3 used pods along with a new quota still gets an empty status.
  void PrepareCreate(const rest::Context&, api::ResourceQuota& o) const override { o.Status = {}; }
  // The caller's status is dropped for the one in old; the spec and metadata pass through as sent.
  void PrepareUpdate(const rest::Context&, api::ResourceQuota& o, api::ResourceQuota& old) const override { o.Status = old.Status; }
  rest::FieldErrorList ValidateNew(const rest::Context&, api::ResourceQuota& o) const override;
  rest::FieldErrorList ValidateChange(const rest::Context&, api::ResourceQuota& o, api::ResourceQuota& old) const override;
};

class ResourceQuotaStatusStrategy final : public ResourceQuotaStrategy {
 protected:
  // Replaces the base hook and does not call it: running both would put the old status back and
  // lose the very write this path exists for.
  void PrepareUpdate(const rest::Context&, api::ResourceQuota& o, api::ResourceQuota& old) const override { o.Spec = old.Spec; }
  rest::FieldErrorList ValidateChange(const rest::Context&, api::ResourceQuota& o, api::ResourceQuota& old) const override;
};

std::shared_ptr<const ResourceQuotaStatusStrategy> StatusStrategy();

std::shared_ptr<const ResourceQuotaStrategy> Strategy();
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::core::resourcequota
