// Service accounts: their secret references are reduced to names on every
// write.
#pragma once

#include <memory>

#include "pkg/api/types.h"
#include "pkg/registry/core/corestore/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::core::serviceaccount {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace api = ::unicorv::pkg::api;
namespace rest = ::unicorv::server::registry::rest;

// Hooks that the generic strategy calls around a write. The prepare hooks may change the incoming
// account, which is why it is passed by non-const reference.
class ServiceAccountStrategy final : public corestore::Strategy<api::ServiceAccount> {
 protected:
  void PrepareCreate(const rest::Context&, api::ServiceAccount& sa) const override;
  // The old account is unnamed because cleaning depends only on the new one.
  void PrepareUpdate(const rest::Context&, api::ServiceAccount& sa, api::ServiceAccount&) const override;
  rest::FieldErrorList ValidateNew(const rest::Context&, api::ServiceAccount& sa) const override;
  rest::FieldErrorList ValidateChange(const rest::Context&, api::ServiceAccount& sa,
                                      api::ServiceAccount& old) const override;
};

// Returns the same shared instance on every call.
std::shared_ptr<const ServiceAccountStrategy> Strategy();
// The attributes that selectors are matched against; an object of another type is refused with an
// error.
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::core::serviceaccount
