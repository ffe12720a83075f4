/*
 * Refuses the mount options annotation on a persistent volume unless one of the source types
 * listed here is set.
 */
#include "pkg/volume/validation/pv_validation.h"

#include <string>

namespace unicorv::pkg::volume::validation {

namespace field = ::unicorv::machinery::util::validation::field;

namespace {
// A volume type missing from this list has its annotated volumes refused.
bool TakesMountOptions(const api::PersistentVolumeSource& s) {
  return s.GCEPersistentDisk || s.AWSElasticBlockStore || s.Glusterfs || s.NFS || s.RBD || s.Quobyte || s.ISCSI ||
         s.Cinder || s.CephFS || s.AzureFile || s.VsphereVolume || s.AzureDisk || s.PhotonPersistentDisk;
}
}  // namespace

// The annotation's presence alone decides, so an empty value is refused too; the result holds at
// most one error.
field::ErrorList ValidatePersistentVolume(const api::PersistentVolume& pv) {
  if (TakesMountOptions(pv.Spec.PersistentVolumeSource)) return {};
  if (!pv.ObjectMeta.Annotations.contains(std::string(kMountOptionsAnnotation))) return {};
  return {field::Forbidden(field::NewPath("metadata", "annotations", kMountOptionsAnnotation),
                           "may not specify mount options for this volume type")};
}

}  // namespace unicorv::pkg::volume::validation
