/*
 * Connects persistent volume claims to their validation functions and selectable fields, and hands
 * out one shared instance of each strategy. Creates, main updates and status updates each have a
 * check of their own, with nothing added to its result.
 */
#include "pkg/registry/core/persistentvolumeclaim/strategy.h"

#include "pkg/api/validation/storage.h"

namespace unicorv::pkg::registry::core::persistentvolumeclaim {

namespace validation = ::unicorv::pkg::api::validation;

rest::FieldErrorList PersistentVolumeClaimStrategy::ValidateNew(const rest::Context&, api::PersistentVolumeClaim& o) const {
  return validation::ValidatePersistentVolumeClaim(o);
}

rest::FieldErrorList PersistentVolumeClaimStrategy::ValidateChange(const rest::Context&, api::PersistentVolumeClaim& o, api::PersistentVolumeClaim& old) const {
  return validation::ValidatePersistentVolumeClaimUpdate(o, old);
}

rest::FieldErrorList PersistentVolumeClaimStatusStrategy::ValidateChange(const rest::Context&, api::PersistentVolumeClaim& o, api::PersistentVolumeClaim& old) const {
  return validation::ValidatePersistentVolumeClaimStatusUpdate(o, old);
}

std::shared_ptr<const PersistentVolumeClaimStatusStrategy> StatusStrategy() {
  // Initialised once even when first calls race, and const because concurrent requests may then
  // use the same object.
  static const auto s = std::make_shared<const PersistentVolumeClaimStatusStrategy>();
  return s;
}

std::shared_ptr<const PersistentVolumeClaimStrategy> Strategy() {
  static const auto s = std::make_shared<const PersistentVolumeClaimStrategy>();
  return s;
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(server::registry::corestore::AttrSpec<api::PersistentVolumeClaim>{
      "not a persistentvolumeclaim", true,
      [](const api::PersistentVolumeClaim& o) {
        // Publishes the short "name" only. The "metadata.name" and "metadata.namespace" selectors
        // that the storage test uses must come from MakeAttrFunc.
        return machinery::fields::Set{{"name", o.ObjectMeta.Name}};
      },
      false});
}

}  // namespace unicorv::pkg::registry::core::persistentvolumeclaim
