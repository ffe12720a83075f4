/*
 * Supplies the rules that the service stores apply on writes, exports and selection. Validation is
 * handed to the shared API validators, with a separate one for status updates. Export is the one
 * operation here that edits the object itself.
 */
#include "pkg/registry/core/service/strategy.h"

#include "pkg/api/validation/services.h"

namespace unicorv::pkg::registry::core::service {

rest::FieldErrorList ServiceStrategy::ValidateNew(const rest::Context&, api::Service& svc) const {
  return api::validation::ValidateService(svc);
}

rest::FieldErrorList ServiceStrategy::ValidateChange(const rest::Context&, api::Service& svc,
                                                     api::Service& old) const {
  return api::validation::ValidateServiceUpdate(svc, old);
}

rest::FieldErrorList ServiceStatusStrategy::ValidateChange(const rest::Context&, api::Service& svc,
                                                           api::Service& old) const {
  return api::validation::ValidateServiceStatusUpdate(svc, old);
}

// Edits obj in place. The status is cleared before the exact check, so an exact export loses it
// too.
rest::Error ServiceStrategy::Export(const rest::Context&, machinery::runtime::Object& obj, bool exact) const {
  api::Service* svc = obj.As<api::Service>();
  if (svc == nullptr) return base::InvalidArgument("unexpected object: " + obj.TypeName());
  svc->Status = {};
  if (exact) return {};
  // "None" marks a headless service, which is a choice to carry over and not an address, so it is
  // kept.
  if (svc->Spec.ClusterIP != "None") svc->Spec.ClusterIP = "<unknown>";
  // Applies to the NodePort type alone: a load balancer with node port 30002 exports it unchanged.
  if (svc->Spec.Type == "NodePort") {
    for (api::ServicePort& p : svc->Spec.Ports) p.NodePort = 0;
  }
  return {};
}

std::shared_ptr<const ServiceStrategy> Strategy() {
  // Built on the first call and then shared by all callers; the strategy is const, so they cannot
  // change it through this pointer.
  static const auto s = std::make_shared<const ServiceStrategy>();
  return s;
}

std::shared_ptr<const ServiceStatusStrategy> StatusStrategy() {
  static const auto s = std::make_shared<const ServiceStatusStrategy>();
  return s;
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(
      server::registry::corestore::AttrSpec<api::Service>{"given object is not a service"});
}

server::storage::SelectionPredicate MatchServices(const machinery::labels::Selector& label,
                                                  const machinery::fields::Selector& field) {
  return server::registry::corestore::Match(label, field, GetAttrs(), {});
}

}  // namespace unicorv::pkg::registry::core::service
