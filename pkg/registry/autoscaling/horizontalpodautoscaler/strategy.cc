/*
 * Supplies the autoscaler's own parts of the shared groupkind strategies: the validation hooks and
 * the function that reads an object's attributes. The main and the status strategy are made from
 * the same rules, and each is built once and then shared by its callers.
 */
#include "pkg/registry/autoscaling/horizontalpodautoscaler/strategy.h"

#include "pkg/apis/autoscaling/validation/validation.h"

namespace unicorv::pkg::registry::autoscaling::horizontalpodautoscaler {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace rest = ::unicorv::server::registry::rest;
namespace validation = ::unicorv::pkg::apis::autoscaling::validation;

namespace {
// The hooks only forward to the validation package. Both update hooks pass the new object first
// and the old one second, an order that has to be kept because the two have the same type and the
// compiler would not notice a swap.
groupkind::Rules<api::HorizontalPodAutoscaler> Rules() {
  groupkind::Rules<api::HorizontalPodAutoscaler> r;
  r.validate = [](api::HorizontalPodAutoscaler& h) { return validation::ValidateHorizontalPodAutoscaler(h); };
  r.validate_update = [](api::HorizontalPodAutoscaler& h, api::HorizontalPodAutoscaler& old) {
    return validation::ValidateHorizontalPodAutoscalerUpdate(h, old);
  };
  r.validate_status = [](api::HorizontalPodAutoscaler& h, api::HorizontalPodAutoscaler& old) {
    return validation::ValidateHorizontalPodAutoscalerStatusUpdate(h, old);
  };
  return r;
}
}  // namespace

std::shared_ptr<const groupkind::MainStrategy<api::HorizontalPodAutoscaler>> Strategy() {
  // Built on the first call, which the language makes thread-safe; later calls return the same
  // const object.
  static const auto s = std::make_shared<const groupkind::MainStrategy<api::HorizontalPodAutoscaler>>(Rules());
  return s;
}

std::shared_ptr<const groupkind::StatusStrategy<api::HorizontalPodAutoscaler>> StatusStrategy() {
  static const auto s = std::make_shared<const groupkind::StatusStrategy<api::HorizontalPodAutoscaler>>(Rules());
  return s;
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(server::registry::corestore::AttrSpec<api::HorizontalPodAutoscaler>{
      "given object is not a horizontal pod autoscaler.", true});
}

}  // namespace unicorv::pkg::registry::autoscaling::horizontalpodautoscaler
