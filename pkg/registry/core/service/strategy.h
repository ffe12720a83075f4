// Services in the store: status and spec split between the main path and
// "status", export cleaning, and the metadata-only selectable fields.
// Addresses and node ports are not handled here but by the service REST.
#pragma once

#include <memory>

#include "pkg/api/types.h"
#include "pkg/registry/core/corestore/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::core::service {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace api = ::unicorv::pkg::api;
namespace rest = ::unicorv::server::registry::rest;

class ServiceStrategy : public corestore::Strategy<api::Service>, public rest::RESTExportStrategy {
 public:
  // The status is cleared; unless exact, the address reads "<unknown>" and a
  // NodePort service's node ports 0.
  rest::Error Export(const rest::Context&, machinery::runtime::Object& obj, bool exact) const override;

 protected:
  void PrepareCreate(const rest::Context&, api::Service& svc) const override { svc.Status = {}; }
  void PrepareUpdate(const rest::Context&, api::Service& svc, api::Service& old) const override {
    svc.Status = old.Status;
  }
  rest::FieldErrorList ValidateNew(const rest::Context&, api::Service& svc) const override;
  rest::FieldErrorList ValidateChange(const rest::Context&, api::Service& svc, api::Service& old) const override;
};

class ServiceStatusStrategy final : public ServiceStrategy {
 protected:
  void PrepareUpdate(const rest::Context&, api::Service& svc, api::Service& old) const override {
    svc.Spec = old.Spec;
  }
  rest::FieldErrorList ValidateChange(const rest::Context&, api::Service& svc, api::Service& old) const override;
};

std::shared_ptr<const ServiceStrategy> Strategy();
std::shared_ptr<const ServiceStatusStrategy> StatusStrategy();
server::storage::AttrFunc GetAttrs();
// The selectors over GetAttrs: services select on labels, name and namespace.
server::storage::SelectionPredicate MatchServices(const machinery::labels::Selector& label,
                                                  const machinery::fields::Selector& field);

}  // namespace unicorv::pkg::registry::core::service
