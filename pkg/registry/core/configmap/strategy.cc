#include "pkg/registry/core/configmap/strategy.h"

#include "pkg/api/validation/secrets.h"

namespace unicorv::pkg::registry::core::configmap {

rest::FieldErrorList ConfigMapStrategy::ValidateNew(const rest::Context&, api::ConfigMap& cm) const {
  return api::validation::ValidateConfigMap(cm);
}

rest::FieldErrorList ConfigMapStrategy::ValidateChange(const rest::Context&, api::ConfigMap& cm,
                                                       api::ConfigMap& old) const {
  return api::validation::ValidateConfigMapUpdate(cm, old);
}

std::shared_ptr<const ConfigMapStrategy> Strategy() {
  static const auto s = std::make_shared<const ConfigMapStrategy>();
  return s;
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(
      server::registry::corestore::AttrSpec<api::ConfigMap>{"given object is not a ConfigMap"});
}

}  // namespace unicorv::pkg::registry::core::configmap
