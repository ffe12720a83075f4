/*
 * Holds the validation rules and selectable fields for persistent volumes, and hands out one
 * shared instance of each strategy. Creates and main-path updates go through WithVolumeRules,
 * which adds the mount-option errors to the object's own; status updates skip that step.
 */
#include "pkg/registry/core/persistentvolume/strategy.h"

#include "pkg/api/validation/mount_options.h"
#include "pkg/api/validation/storage.h"

namespace unicorv::pkg::registry::core::persistentvolume {

namespace validation = ::unicorv::pkg::api::validation;

namespace {
// The object's own rules, then the volume plugins' rule on mount options.
rest::FieldErrorList WithVolumeRules(rest::FieldErrorList errs, const api::PersistentVolume& o) {
  for (auto& e : validation::ValidateMountOptions(o)) errs.push_back(std::move(e));
  return errs;
}
}  // namespace

rest::FieldErrorList PersistentVolumeStrategy::ValidateNew(const rest::Context&, api::PersistentVolume& o) const {
  return WithVolumeRules(validation::ValidatePersistentVolume(o), o);
}

rest::FieldErrorList PersistentVolumeStrategy::ValidateChange(const rest::Context&, api::PersistentVolume& o, api::PersistentVolume& old) const {
  // The update check already covers the object's own rules: the storage test clears the access
  // modes and expects that cause exactly once. Adding ValidatePersistentVolume here would risk
  // reporting it twice.
  return WithVolumeRules(validation::ValidatePersistentVolumeUpdate(o, old), o);
}

rest::FieldErrorList PersistentVolumeStatusStrategy::ValidateChange(const rest::Context&, api::PersistentVolume& o, api::PersistentVolume& old) const {
  return validation::ValidatePersistentVolumeStatusUpdate(o, old);
}

std::shared_ptr<const PersistentVolumeStatusStrategy> StatusStrategy() {
  static const auto s = std::make_shared<const PersistentVolumeStatusStrategy>();
  return s;
}

std::shared_ptr<const PersistentVolumeStrategy> Strategy() {
  static const auto s = std::make_shared<const PersistentVolumeStrategy>();
  return s;
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(server::registry::corestore::AttrSpec<api::PersistentVolume>{
      "not a persistentvolume", false,
      [](const api::PersistentVolume& o) {
        // Only the short "name" is added here. The storage test also selects by "metadata.name",
        // which therefore has to come from MakeAttrFunc.
        return machinery::fields::Set{{"name", o.ObjectMeta.Name}};
      },
      false});
}

}  // namespace unicorv::pkg::registry::core::persistentvolume
