/*
 * Refuses the mount-options annotation on a volume unless one of the listed sources is set.
 */
#include "pkg/api/validation/mount_options.h"

#include <string>

namespace unicorv::pkg::api::validation {

namespace field = ::unicorv::machinery::util::validation::field;

namespace {
// One set source is enough; a volume with none answers false, and so gets the error when
// annotated, as a host path does.
bool TakesMountOptions(const PersistentVolumeSource& s) {
  return s.GCEPersistentDisk || s.AWSElasticBlockStore || s.Glusterfs || s.NFS || s.RBD || s.Quobyte || s.ISCSI ||
         s.Cinder || s.CephFS || s.AzureFile || s.VsphereVolume || s.AzureDisk || s.PhotonPersistentDisk;
}
}  // namespace

field::ErrorList ValidateMountOptions(const PersistentVolume& pv) {
  if (TakesMountOptions(pv.Spec.PersistentVolumeSource)) return {};
  if (!pv.ObjectMeta.Annotations.contains(std::string(kMountOptionsAnnotation))) return {};
  return {field::Forbidden(field::NewPath("metadata", "annotations", kMountOptionsAnnotation),
                           "may not specify mount options for this volume type")};
}

}  // namespace unicorv::pkg::api::validation
