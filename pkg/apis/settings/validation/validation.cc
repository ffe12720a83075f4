/*
 * Validates pod presets by combining the core validators for metadata, volumes, environment and
 * mounts. Create and update differ only in their metadata rules; both then run
 * ValidatePodPresetSpec on the new spec. Errors are gathered in order and no check stops the later
 * ones.
 */
#include "pkg/apis/settings/validation/validation.h"

#include "machinery/api/validation/objectmeta.h"
#include "machinery/apis/meta/v1/validation/validation.h"
#include "pkg/api/validation/containers.h"
#include "pkg/api/validation/env.h"
#include "pkg/api/validation/validation.h"
#include "pkg/api/validation/volumes.h"

namespace unicorv::pkg::apis::settings::validation {

namespace field = machinery::util::validation::field;
namespace mvalidation = machinery::api::validation;
namespace core = api::validation;

Messages ValidatePodPresetName(std::string_view name, bool prefix) { return mvalidation::NameIsDNSSubdomain(name, prefix); }

ErrorList ValidatePodPresetSpec(const PodPresetSpec& spec, const Path& path) {
  ErrorList errs = machinery::apis::meta::v1::validation::ValidateLabelSelector(&spec.Selector, path.Child("selector"));
  // Presence counts, not size: an Env that is present but empty passes, while four absent lists
  // fail.
  if (!spec.Env && !spec.EnvFrom && !spec.VolumeMounts && !spec.Volumes) {
    // The four names are joined into one path, so the error reads
    // spec.volumes.env.envFrom.volumeMounts.
    errs.push_back(field::Required(path.Child("volumes", "env", "envFrom", "volumeMounts"), "must specify at least one"));
  }
  // A named constant rather than a temporary lets the conditional below yield a reference, so the
  // volumes are not copied.
  static const std::vector<api::Volume> kNoVolumes;
  // Must run before the mount check, which uses the returned names to find mounts of undeclared
  // volumes.
  auto [names, vol_errs] = core::ValidateVolumes(spec.Volumes ? *spec.Volumes : kNoVolumes, path.Child("volumes"));
  field::Append(errs, std::move(vol_errs));
  field::Append(errs, core::ValidateEnv(spec.Env ? *spec.Env : std::vector<api::EnvVar>{}, path.Child("env")));
  field::Append(errs,
                core::ValidateEnvFrom(spec.EnvFrom ? *spec.EnvFrom : std::vector<api::EnvFromSource>{}, path.Child("envFrom")));
  field::Append(errs, core::ValidateVolumeMounts(spec.VolumeMounts ? *spec.VolumeMounts : std::vector<api::VolumeMount>{},
                                                 names, path.Child("volumeMounts")));
  return errs;
}

ErrorList ValidatePodPreset(const PodPreset& p) {
  // The true marks presets as namespaced, so an empty namespace is an error.
  ErrorList errs = core::ValidateObjectMeta(p.ObjectMeta, true, ValidatePodPresetName, field::NewPath("metadata"));
  field::Append(errs, ValidatePodPresetSpec(p.Spec, field::NewPath("spec")));
  return errs;
}

ErrorList ValidatePodPresetUpdate(PodPreset& p, PodPreset& old) {
  ErrorList errs = core::ValidateObjectMetaUpdate(p.ObjectMeta, old.ObjectMeta, field::NewPath("metadata"));
  field::Append(errs, ValidatePodPresetSpec(p.Spec, field::NewPath("spec")));
  return errs;
}

}  // namespace unicorv::pkg::apis::settings::validation
