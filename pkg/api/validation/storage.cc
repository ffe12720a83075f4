/*
 * Checks persistent volumes and claims, collecting problems in error lists so that one call can
 * report several. A volume must set exactly one source; a small functor shares the error list with
 * the volume check and is offered the sources in turn, after the node affinity annotation has been
 * read, because local volumes depend on it. The update checks compare metadata with the stored
 * object first, and those for a whole object then run the create checks too. Each update check
 * also writes to the incoming object, copying back the stored status or spec, so the caller's
 * object may differ after the call.
 */
#include "pkg/api/validation/storage.h"

#include "base/strings/url.h"

#include <vector>

#include "machinery/apis/meta/v1/validation/validation.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/api/validation/features.h"
#include "pkg/api/validation/resources.h"
#include "pkg/api/validation/scheduling.h"
#include "pkg/api/validation/volumes.h"

namespace unicorv::pkg::api::validation {

using field::Append;
using field::Forbidden;
using field::Invalid;
using field::NewPath;
using field::NotSupported;
using field::Required;

namespace {

constexpr std::string_view kOneVolumeType = "may not specify more than 1 volume type";

// Builds the bad-value text for an unsupported capacity map. With cpu 1 and storage -1Gi it gives
// api.ResourceList{"cpu":1, "storage":-1Gi}; an empty map gives api.ResourceList{}.
std::string QuantityMapLiteral(const ResourceList& m) {
  std::string out = "api.ResourceList{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += field::Quote(k) + ":" + v.String();
  }
  return out + "}";
}

// Enforces one volume source across a series of calls, one call per possible source. It holds
// references, so the list and path must outlive it, and its errors land in the caller's list
// between the caller's own. The counter works as a flag: it goes from 0 to 1 at the first source
// that is set and stays there.
struct OneOf {
  ErrorList& errs;
  const Path& path;
  int n = 0;
  template <typename T, typename F>
  void operator()(const Box<T>& member, std::string_view name, F check) {
    if (!member) return;
    // A further source is refused at its own path and its content is not checked: an empty iscsi
    // beside a valid nfs draws this one error and none about iscsi's missing fields.
    if (n > 0) {
      errs.push_back(Forbidden(path.Child(name), kOneVolumeType));
      return;
    }
    n = 1;
    Append(errs, check(*member, path.Child(name)));
  }
};

}  // namespace

// An empty path cleans to ".", not to "/", so it does not count as the host root below.
std::string CleanPath(std::string_view p) { return base::strings::CleanPath(p); }

// The flag says that required terms are present, not that they are valid: it is true even when the
// node selector adds errors. An annotation that can't be decoded, or that yields no affinity,
// gives false.
std::pair<bool, ErrorList> validateStorageNodeAffinityAnnotation(const std::map<std::string, std::string>& annotations,
                                                                 const Path& path) {
  ErrorList errs;
  auto decoded = helper::GetStorageNodeAffinityFromAnnotation(annotations);
  // The value shown in the error is the annotation's key; the decoder's message carries the
  // detail. Nothing has been decoded, so this is the one error returned.
  if (!decoded.ok()) return {false, {Invalid(path, kAlphaStorageNodeAffinityAnnotation, decoded.status().message())}};
  if (!*decoded) return {false, errs};
  const NodeAffinity& affinity = **decoded;
  // The disabled gate adds an error without returning, so faults in the terms are reported in the
  // same pass.
  if (!FeatureEnabled(kFeaturePersistentLocalVolumes)) {
    errs.push_back(Forbidden(path, "Storage node affinity is disabled by feature-gate"));
  }
  bool required = false;
  if (affinity.RequiredDuringSchedulingIgnoredDuringExecution) {
    Append(errs, ValidateNodeSelector(*affinity.RequiredDuringSchedulingIgnoredDuringExecution,
                                      path.Child("requiredDuringSchedulingIgnoredDuringExecution")));
    required = true;
  }
  // Preferred terms leave the flag false. A local volume that has just these gets this error and,
  // from the caller, the one for missing node affinity.
  if (!affinity.PreferredDuringSchedulingIgnoredDuringExecution.empty()) {
    errs.push_back(Forbidden(path.Child("preferredDuringSchedulingIgnoredDuringExecution"),
                             "Storage node affinity does not support preferredDuringSchedulingIgnoredDuringExecution"));
  }
  return {required, std::move(errs)};
}

// Runs the create rules, in an order that callers can observe: metadata, access modes, capacity,
// reclaim policy, affinity annotation, sources, then the rules that combine fields. The tests
// compare the list in order, so moving a check changes their results. Volumes are validated with
// no namespace requirement.
ErrorList ValidatePersistentVolume(const PersistentVolume& pv) {
  Path m = NewPath("metadata");
  Path s = NewPath("spec");
  const PersistentVolumeSpec& spec = pv.Spec;
  ErrorList errs = ValidateObjectMeta(pv.ObjectMeta, false, ValidatePersistentVolumeName, m);
  if (spec.AccessModes.empty()) errs.push_back(Required(s.Child("accessModes"), ""));
  for (const std::string& mode : spec.AccessModes) {
    if (!KnownAccessModes().contains(mode)) errs.push_back(NotSupported(s.Child("accessModes"), mode, List(KnownAccessModes())));
  }
  if (spec.Capacity.empty()) errs.push_back(Required(s.Child("capacity"), ""));
  // An empty capacity draws two errors, the one above and this one, since it has no "storage" key
  // either.
  if (!spec.Capacity.contains("storage") || spec.Capacity.size() > 1) {
    errs.push_back(NotSupported(s.Child("capacity"), BadValue::Literal(QuantityMapLiteral(spec.Capacity)), {"storage"}));
  }
  // Quantities are checked under unsupported names as well, so a bad name and a bad amount are
  // both reported.
  for (const auto& [name, q] : spec.Capacity) Append(errs, validateBasicResource(q, s.Child("capacity").Key(name)));
  // An empty policy is accepted here; a non-empty one must match a known name exactly.
  if (!spec.PersistentVolumeReclaimPolicy.empty() && !KnownReclaimPolicies().contains(spec.PersistentVolumeReclaimPolicy)) {
    errs.push_back(NotSupported(s.Child("persistentVolumeReclaimPolicy"), spec.PersistentVolumeReclaimPolicy,
                                List(KnownReclaimPolicies())));
  }
  auto [has_affinity, aerrs] = validateStorageNodeAffinityAnnotation(pv.ObjectMeta.Annotations, m.Child("annotations"));
  Append(errs, std::move(aerrs));

  const PersistentVolumeSource& src = spec.PersistentVolumeSource;
  // The order of these calls decides which source counts as the first. With nfs and iscsi both
  // set, nfs is validated and iscsi is refused.
  OneOf one{errs, s};
  one(src.HostPath, "hostPath", validateHostPathVolumeSource);
  one(src.GCEPersistentDisk, "gcePersistentDisk", validateGCEPersistentDiskVolumeSource);
  one(src.AWSElasticBlockStore, "awsElasticBlockStore", validateAWSElasticBlockStoreVolumeSource);
  one(src.Glusterfs, "glusterfs", validateGlusterfs);
  one(src.Flocker, "flocker", validateFlockerVolumeSource);
  one(src.NFS, "nfs", validateNFSVolumeSource);
  one(src.RBD, "rbd", validateRBDVolumeSource);
  one(src.Quobyte, "quobyte", validateQuobyteVolumeSource);
  one(src.CephFS, "cephfs", validateCephFSVolumeSource);
  one(src.ISCSI, "iscsi", validateISCSIVolumeSource);
  one(src.Cinder, "cinder", validateCinderVolumeSource);
  one(src.FC, "fc", validateFCVolumeSource);
  one(src.FlexVolume, "flexVolume", validateFlexVolumeSource);
  one(src.AzureFile, "azureFile", validateAzureFile);
  one(src.VsphereVolume, "vsphereVolume", validateVsphereVolumeSource);
  one(src.PhotonPersistentDisk, "photonPersistentDisk", validatePhotonPersistentDiskVolumeSource);
  one(src.PortworxVolume, "portworxVolume", validatePortworxVolumeSource);
  one(src.AzureDisk, "azureDisk", validateAzureDisk);
  one(src.ScaleIO, "scaleIO", validateScaleIOVolumeSource);
  // The init capture copies the structured binding into an ordinary variable instead of capturing
  // the binding itself. The missing affinity is reported at metadata.annotations, where the user
  // has to add it, and not under spec.local.
  one(src.Local, "local", [&, has_affinity = has_affinity](const LocalVolumeSource& l, const Path& p) {
    ErrorList e;
    if (!FeatureEnabled(kFeaturePersistentLocalVolumes)) e.push_back(Forbidden(p, "Local volumes are disabled by feature-gate"));
    Append(e, validateLocalVolumeSource(l, p));
    if (!has_affinity) e.push_back(Required(m.Child("annotations"), "Local volume requires node affinity"));
    return e;
  });
  one(src.StorageOS, "storageos", validateStorageOSPersistentVolumeSource);
  if (one.n == 0) errs.push_back(Required(s, "must specify a volume type"));

  // Cleaning comes before the comparison so that other spellings of the root, such as "//" or
  // "/tmp/..", are refused too.
  if (src.HostPath && CleanPath(src.HostPath->Path) == "/" && spec.PersistentVolumeReclaimPolicy == "Recycle") {
    errs.push_back(Forbidden(s.Child("persistentVolumeReclaimPolicy"), "may not be 'recycle' for a hostPath mount of '/'"));
  }
  if (!spec.StorageClassName.empty()) {
    for (const std::string& msg : ValidateClassName(spec.StorageClassName, false)) {
      errs.push_back(Invalid(s.Child("storageClassName"), spec.StorageClassName, msg));
    }
  }
  return errs;
}

// Both volumes are non-const because the metadata check takes them that way. The stored status is
// put back even when errors are returned.
ErrorList ValidatePersistentVolumeUpdate(PersistentVolume& now, PersistentVolume& before) {
  // Like every kind: identity fields stay, and a stale or missing
  // resourceVersion cannot overwrite the stored volume blindly.
  ErrorList errs = ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, NewPath("metadata"));
  Append(errs, ValidatePersistentVolume(now));
  now.Status = before.Status;
  return errs;
}

// The create rules are not run: any spec edit is dropped by the copy at the end, without an error.
ErrorList ValidatePersistentVolumeStatusUpdate(PersistentVolume& now, PersistentVolume& before) {
  ErrorList errs = ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, NewPath("metadata"));
  // Comes on top of whatever the metadata check says about an empty version, and uses the bare
  // path "resourceVersion".
  if (now.ObjectMeta.ResourceVersion.empty()) errs.push_back(Required(NewPath("resourceVersion"), ""));
  now.Spec = before.Spec;
  return errs;
}

ErrorList ValidatePersistentVolumeClaimSpec(const PersistentVolumeClaimSpec& spec, const Path& path) {
  ErrorList errs;
  if (spec.AccessModes.empty()) errs.push_back(Required(path.Child("accessModes"), "at least 1 access mode is required"));
  if (spec.Selector) {
    Append(errs, machinery::apis::meta::v1::validation::ValidateLabelSelector(&*spec.Selector, path.Child("selector")));
  }
  for (const std::string& mode : spec.AccessModes) {
    if (!KnownAccessModes().contains(mode)) {
      errs.push_back(NotSupported(path.Child("accessModes"), mode, List(KnownAccessModes())));
    }
  }
  // Errors about the request appear as resources[storage]. Just the requests are searched, so a
  // storage limit does not stand in for a missing request.
  Path storage = path.Child("resources").Key("storage");
  auto it = spec.Resources.Requests.find("storage");
  if (it == spec.Resources.Requests.end()) {
    errs.push_back(Required(storage, ""));
  } else {
    Append(errs, ValidateResourceQuantityValue("storage", it->second, storage));
  }
  // An unset class and an empty one both skip the name check.
  if (spec.StorageClassName && !spec.StorageClassName->empty()) {
    for (const std::string& msg : ValidateClassName(*spec.StorageClassName, false)) {
      errs.push_back(Invalid(path.Child("storageClassName"), *spec.StorageClassName, msg));
    }
  }
  return errs;
}

ErrorList ValidatePersistentVolumeClaim(const PersistentVolumeClaim& pvc) {
  ErrorList errs = ValidateObjectMeta(pvc.ObjectMeta, true, ValidatePersistentVolumeClaimName, NewPath("metadata"));
  Append(errs, ValidatePersistentVolumeClaimSpec(pvc.Spec, NewPath("spec")));
  return errs;
}

ErrorList ValidatePersistentVolumeClaimUpdate(PersistentVolumeClaim& now, const PersistentVolumeClaim& before) {
  // A private copy: the stored claim may be a shared cache copy.
  PersistentVolumeClaim old = before;
  ErrorList errs = ValidateObjectMetaUpdate(now.ObjectMeta, old.ObjectMeta, NewPath("metadata"));
  Append(errs, ValidatePersistentVolumeClaim(now));
  // The comparison needs a second copy whose volume name can be filled in.
  PersistentVolumeClaimSpec old_spec = old.Spec;
  // With an empty stored name, any new name is copied over and compares equal. With "pv-1" stored,
  // nothing is copied, so "pv-2" or an empty name makes the specs differ.
  if (old_spec.VolumeName.empty()) old_spec.VolumeName = now.Spec.VolumeName;  // binding, once
  if (!(now.Spec == old_spec)) errs.push_back(Forbidden(NewPath("spec"), "field is immutable after creation"));
  // A missing annotation reads as an empty string, so adding one with a value counts as a change,
  // while adding an empty one does not.
  auto annotation = [](const PersistentVolumeClaim& c) {
    auto it = c.ObjectMeta.Annotations.find(std::string(kBetaStorageClassAnnotation));
    return it == c.ObjectMeta.Annotations.end() ? std::string() : it->second;
  };
  Append(errs, ValidateImmutableAnnotation(annotation(now), annotation(old), kBetaStorageClassAnnotation,
                                           NewPath("metadata")));
  now.Status = before.Status;
  return errs;
}

// The access mode check reads the spec as submitted, so it has to run before the stored spec is
// copied over it. The copy happens whether or not there were errors.
ErrorList ValidatePersistentVolumeClaimStatusUpdate(PersistentVolumeClaim& now, PersistentVolumeClaim& before) {
  ErrorList errs = ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, NewPath("metadata"));
  if (now.ObjectMeta.ResourceVersion.empty()) errs.push_back(Required(NewPath("resourceVersion"), ""));
  if (now.Spec.AccessModes.empty()) errs.push_back(Required(NewPath("spec", "accessModes"), ""));
  for (const auto& [name, q] : now.Status.Capacity) {
    Append(errs, validateBasicResource(q, NewPath("status", "capacity").Key(name)));
  }
  now.Spec = before.Spec;
  return errs;
}

}  // namespace unicorv::pkg::api::validation
