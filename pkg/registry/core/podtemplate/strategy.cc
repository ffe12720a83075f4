/*
 * Hands pod template checks to the shared validators and supplies the strategy object and
 * selection attributes that the store is configured with.
 */
#include "pkg/registry/core/podtemplate/strategy.h"

#include "pkg/api/validation/pod.h"

namespace unicorv::pkg::registry::core::podtemplate {

namespace validation = ::unicorv::pkg::api::validation;

rest::FieldErrorList PodTemplateStrategy::ValidateNew(const rest::Context&, api::PodTemplate& o) const {
  return validation::ValidatePodTemplate(o);
}

rest::FieldErrorList PodTemplateStrategy::ValidateChange(const rest::Context&, api::PodTemplate& o, api::PodTemplate& old) const {
  return validation::ValidatePodTemplateUpdate(o, old);
}

std::shared_ptr<const PodTemplateStrategy> Strategy() {
  static const auto s = std::make_shared<const PodTemplateStrategy>();
  return s;
}

server::storage::AttrFunc GetAttrs() {
  // The null takes the place where pods pass their field function, so templates offer no fields of
  // their own to select on.
  return server::registry::corestore::MakeAttrFunc(server::registry::corestore::AttrSpec<api::PodTemplate>{
      "given object is not a pod template.", true, nullptr, true});
}

}  // namespace unicorv::pkg::registry::core::podtemplate
