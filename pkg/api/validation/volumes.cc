/*
 * Checks the volumes of a pod: each must have a valid, unique name and exactly one source.
 * ValidateVolumes walks the list and hands every source to validateVolumeSource, which uses OneOf
 * to run the check of the first source present and refuse the others. The per-source checks extend
 * the field path they are given and return their errors, and callers append them in visiting
 * order. Projected volumes reuse the key and downward API file checks and add one set of target
 * paths shared by all their sources.
 */
#include "pkg/api/validation/volumes.h"

#include <algorithm>
#include <cctype>

#include "pkg/api/validation/env.h"
#include "pkg/api/validation/features.h"

namespace unicorv::pkg::api::validation {

namespace uv = machinery::util::validation;
using field::Append;
using field::Forbidden;
using field::Invalid;
using field::NotSupported;
using field::Required;

namespace {

constexpr std::string_view kModeMessage = "must be a number between 0 and 0777 (octal), both inclusive";
constexpr std::string_view kOneVolumeType = "may not specify more than 1 volume type";

// An absent mode passes. Octal 0777 is 511, so 511 is accepted and 512 refused; -1 becomes
// 4294967295 when compared and is refused as well, though the error shows the signed value.
void CheckMode(const std::optional<int32_t>& mode, const Path& path, ErrorList& errs) {
  // Compared unsigned, so negative modes fail too.
  if (mode && static_cast<uint32_t>(*mode) > 0777) errs.push_back(Invalid(path, *mode, kModeMessage));
}

// An empty path yields only the Required error, because validateLocalNonReservedPath accepts the
// empty string. Errors of both fields and the mode are gathered together rather than stopping at
// the first.
ErrorList validateKeyToPath(const KeyToPath& kp, const Path& path) {
  ErrorList errs;
  if (kp.Key.empty()) errs.push_back(Required(path.Child("key"), ""));
  if (kp.Path.empty()) errs.push_back(Required(path.Child("path"), ""));
  Append(errs, validateLocalNonReservedPath(kp.Path, path.Child("path")));
  CheckMode(kp.Mode, path.Child("mode"), errs);
  return errs;
}

// Exactly one of the two references must be set. With both, only fieldRef is checked in detail and
// the conflict is reported at the file itself; with neither, one Required error is added there.
// The path and mode checks run in every case.
ErrorList validateDownwardAPIVolumeFile(const DownwardAPIVolumeFile& f, const Path& path) {
  ErrorList errs;
  if (f.Path.empty()) errs.push_back(Required(path.Child("path"), ""));
  Append(errs, validateLocalNonReservedPath(f.Path, path.Child("path")));
  if (f.FieldRef) {
    Append(errs, validateObjectFieldSelector(*f.FieldRef, VolumeFieldRefPaths(), path.Child("fieldRef")));
    if (f.ResourceFieldRef) {
      errs.push_back(Invalid(path, "resource", "fieldRef and resourceFieldRef can not be specified simultaneously"));
    }
  } else if (f.ResourceFieldRef) {
    Append(errs, validateContainerResourceFieldSelector(*f.ResourceFieldRef, ResourceFieldRefPaths(),
                                                        path.Child("resourceFieldRef"), true));
  } else {
    errs.push_back(Required(path, "one of fieldRef and resourceFieldRef is required"));
  }
  CheckMode(f.Mode, path.Child("mode"), errs);
  return errs;
}

ErrorList validateGitRepoVolumeSource(const GitRepoVolumeSource& s, const Path& path) {
  ErrorList errs;
  if (s.Repository.empty()) errs.push_back(Required(path.Child("repository"), ""));
  Append(errs, validateLocalDescendingPath(s.Directory, path.Child("directory")));
  return errs;
}

// Shared by secret and config map volumes, whose shapes differ only in the field that holds the
// object's name. name_field is that field's name in the error path: "secretName" for one, "name"
// for the other. An empty item list is valid.
ErrorList validateItemsSource(const std::string& name, std::string_view name_field,
                              const std::optional<int32_t>& default_mode, const std::vector<KeyToPath>& items,
                              const Path& path) {
  ErrorList errs;
  if (name.empty()) errs.push_back(Required(path.Child(name_field), ""));
  CheckMode(default_mode, path.Child("defaultMode"), errs);
  for (size_t i = 0; i < items.size(); ++i) {
    Append(errs, validateKeyToPath(items[i], path.Child("items").Index(static_cast<int64_t>(i))));
  }
  return errs;
}

ErrorList validateSecretVolumeSource(const SecretVolumeSource& s, const Path& path) {
  return validateItemsSource(s.SecretName, "secretName", s.DefaultMode, s.Items, path);
}

ErrorList validateConfigMapVolumeSource(const ConfigMapVolumeSource& s, const Path& path) {
  return validateItemsSource(s.LocalObjectReference.Name, "name", s.DefaultMode, s.Items, path);
}

ErrorList validatePersistentClaimVolumeSource(const PersistentVolumeClaimVolumeSource& s, const Path& path) {
  if (s.ClaimName.empty()) return {Required(path.Child("claimName"), "")};
  return {};
}

ErrorList validateDownwardAPIVolumeSource(const DownwardAPIVolumeSource& s, const Path& path) {
  ErrorList errs;
  CheckMode(s.DefaultMode, path.Child("defaultMode"), errs);
  // File errors are reported directly under the source's path, with no items[i] element in
  // between.
  for (const DownwardAPIVolumeFile& f : s.Items) Append(errs, validateDownwardAPIVolumeFile(f, path));
  return errs;
}

// One set of target paths serves every source of the projected volume.
ErrorList validateProjectionSources(const ProjectedVolumeSource& s, const Path& path) {
  ErrorList errs;
  // Lives for the whole walk, so a path used by a secret item collides with the same path in a
  // later config map or downward API source, as well as within one source. Paths are compared as
  // plain strings.
  StringSet paths;
  // Handles the two sources that consist of a name and key items. A missing name does not stop the
  // item checks. For a repeated path, insert returns false and the error carries the source's name
  // as bad value; empty paths are kept out of the set, since validateKeyToPath has already
  // reported them and two of them are no conflict.
  auto project = [&](const std::string& name, const std::vector<KeyToPath>& items) {
    if (name.empty()) errs.push_back(Required(path.Child("name"), ""));
    for (size_t j = 0; j < items.size(); ++j) {
      Append(errs, validateKeyToPath(items[j], path.Child("items").Index(static_cast<int64_t>(j))));
      if (!items[j].Path.empty() && !paths.insert(items[j].Path).second) {
        errs.push_back(Invalid(path, name, "conflicting duplicate paths"));
      }
    }
  };
  for (const VolumeProjection& src : s.Sources) {
    // Starts again at 0 for each source, since the limit of one type applies per list entry and
    // not to the whole projected volume.
    int n = 0;
    if (src.Secret) {
      n = 1;
      project(src.Secret->LocalObjectReference.Name, src.Secret->Items);
    }
    if (src.ConfigMap) {
      if (n > 0) {
        // A refused extra type is not looked into: its items are neither checked nor entered into
        // the path set, so they cannot cause duplicate errors later.
        errs.push_back(Forbidden(path.Child("configMap"), kOneVolumeType));
      } else {
        n = 1;
        project(src.ConfigMap->LocalObjectReference.Name, src.ConfigMap->Items);
      }
    }
    if (src.DownwardAPI) {
      if (n > 0) {
        errs.push_back(Forbidden(path.Child("downwardAPI"), kOneVolumeType));
      } else {
        // This is the last type tested, so n need not be set here. Unlike in project, a
        // duplicate's bad value is the file's path, as this source has no name.
        for (const DownwardAPIVolumeFile& f : src.DownwardAPI->Items) {
          Append(errs, validateDownwardAPIVolumeFile(f, path.Child("downwardAPI")));
          if (!f.Path.empty() && !paths.insert(f.Path).second) {
            errs.push_back(Invalid(path, f.Path, "conflicting duplicate paths"));
          }
        }
      }
    }
  }
  return errs;
}

ErrorList validateProjectedVolumeSource(const ProjectedVolumeSource& s, const Path& path) {
  ErrorList errs;
  CheckMode(s.DefaultMode, path.Child("defaultMode"), errs);
  Append(errs, validateProjectionSources(s, path));
  return errs;
}

// Runs the first present source's check; every later present one is refused.
struct OneOf {
  // Both references belong to the caller, so the object must not outlive the call it is created
  // in. Errors go straight into the caller's list.
  ErrorList& errs;
  const Path& path;
  // 0 until a source has been found, then 1. validateVolumeSource sets it directly for emptyDir
  // and reads it at the end to detect a volume without any source.
  int n = 0;
  template <typename T, typename F>
  void operator()(const Box<T>& member, std::string_view name, F check) {
    if (!member) return;
    if (n > 0) {
      errs.push_back(Forbidden(path.Child(name), kOneVolumeType));
      return;
    }
    n = 1;
    Append(errs, check(*member, path.Child(name)));
  }
};

void Need(bool missing, const Path& p, ErrorList& errs) {
  if (missing) errs.push_back(Required(p, ""));
}

}  // namespace

// Returns the names of the volumes that passed every check, together with all errors in list
// order. Callers get the set even if there are errors, so a name missing from it may belong to a
// volume that was present but invalid.
std::pair<StringSet, ErrorList> ValidateVolumes(const std::vector<Volume>& volumes, const Path& path) {
  StringSet names;
  ErrorList all;
  for (size_t i = 0; i < volumes.size(); ++i) {
    const Volume& v = volumes[i];
    Path vp = path.Index(static_cast<int64_t>(i));
    Path np = vp.Child("name");
    // Collected separately for each volume, because whether this list is empty decides below if
    // the name is recorded.
    ErrorList errs = validateVolumeSource(v.VolumeSource, vp);
    if (v.Name.empty()) {
      errs.push_back(Required(np, ""));
    } else {
      Append(errs, ValidateDNS1123Label(v.Name, np));
    }
    // The set holds names of valid volumes only. If the first of two volumes named "data" has a
    // bad source, its name is not recorded and the second is not called a duplicate. If the first
    // is valid, the second gets the Duplicate error. An empty name is never in the set, so unnamed
    // volumes do not count as duplicates of each other.
    if (names.contains(v.Name)) errs.push_back(field::Duplicate(np, v.Name));
    if (errs.empty()) {
      names.insert(v.Name);
    } else {
      Append(all, std::move(errs));
    }
  }
  return {std::move(names), std::move(all)};
}

// Expects exactly one member of s to be set. None gives a Required error at the volume, and each
// one beyond the first gives a Forbidden error at its own field, without its content being
// checked.
ErrorList validateVolumeSource(const VolumeSource& s, const Path& path) {
  ErrorList errs;
  OneOf one{errs, path};
  if (s.EmptyDir) {
    // emptyDir does not go through OneOf, as its only rule depends on a feature gate. Marking it
    // as found here is what makes a second source, such as hostPath, Forbidden below.
    one.n = 1;
    // With the gate off, an absent or zero size limit is still accepted; only a non-zero one is
    // refused.
    if (!FeatureEnabled(kFeatureLocalStorageCapacityIsolation) && s.EmptyDir->SizeLimit &&
        !s.EmptyDir->SizeLimit->IsZero()) {
      errs.push_back(Forbidden(path.Child("emptyDir", "sizeLimit"),
                               "SizeLimit field disabled by feature-gate for EmptyDir volumes"));
    }
  }
  // The order of these calls matters when several sources are set: the earliest is validated and
  // the later ones are refused. With both secret and nfs, the secret is checked and nfs is
  // Forbidden. Moving a line changes which errors such a volume gets. A new source type needs its
  // own line, or a volume using it alone would be reported as having no type.
  one(s.HostPath, "hostPath", validateHostPathVolumeSource);
  one(s.GitRepo, "gitRepo", validateGitRepoVolumeSource);
  one(s.GCEPersistentDisk, "gcePersistentDisk", validateGCEPersistentDiskVolumeSource);
  one(s.AWSElasticBlockStore, "awsElasticBlockStore", validateAWSElasticBlockStoreVolumeSource);
  one(s.Secret, "secret", validateSecretVolumeSource);
  one(s.NFS, "nfs", validateNFSVolumeSource);
  one(s.ISCSI, "iscsi", validateISCSIVolumeSource);
  one(s.Glusterfs, "glusterfs", validateGlusterfs);
  one(s.Flocker, "flocker", validateFlockerVolumeSource);
  one(s.PersistentVolumeClaim, "persistentVolumeClaim", validatePersistentClaimVolumeSource);
  one(s.RBD, "rbd", validateRBDVolumeSource);
  one(s.Cinder, "cinder", validateCinderVolumeSource);
  one(s.CephFS, "cephfs", validateCephFSVolumeSource);
  one(s.Quobyte, "quobyte", validateQuobyteVolumeSource);
  one(s.DownwardAPI, "downwardAPI", validateDownwardAPIVolumeSource);
  one(s.FC, "fc", validateFCVolumeSource);
  one(s.FlexVolume, "flexVolume", validateFlexVolumeSource);
  one(s.ConfigMap, "configMap", validateConfigMapVolumeSource);
  one(s.AzureFile, "azureFile", validateAzureFile);
  one(s.VsphereVolume, "vsphereVolume", validateVsphereVolumeSource);
  one(s.PhotonPersistentDisk, "photonPersistentDisk", validatePhotonPersistentDiskVolumeSource);
  one(s.PortworxVolume, "portworxVolume", validatePortworxVolumeSource);
  one(s.AzureDisk, "azureDisk", validateAzureDisk);
  one(s.StorageOS, "storageos", validateStorageOSVolumeSource);
  one(s.Projected, "projected", validateProjectedVolumeSource);
  one(s.ScaleIO, "scaleIO", validateScaleIOVolumeSource);
  if (one.n == 0) errs.push_back(Required(path, "must specify a volume type"));
  return errs;
}

// Returns early on an empty path, so a missing path gives one error. Absolute paths are not
// excluded here; only the rule against '..' steps applies.
ErrorList validateHostPathVolumeSource(const HostPathVolumeSource& s, const Path& path) {
  if (s.Path.empty()) return {Required(path.Child("path"), "")};
  return validatePathNoBacksteps(s.Path, path.Child("path"));
}

ErrorList validateISCSIVolumeSource(const ISCSIVolumeSource& s, const Path& path) {
  ErrorList errs;
  Need(s.TargetPortal.empty(), path.Child("targetPortal"), errs);
  Need(s.IQN.empty(), path.Child("iqn"), errs);
  if (s.Lun < 0 || s.Lun > 255) errs.push_back(Invalid(path.Child("lun"), s.Lun, uv::InclusiveRangeError(0, 255)));
  // Either kind of CHAP login needs the secret, and asking for both still gives a single error.
  if ((s.DiscoveryCHAPAuth || s.SessionCHAPAuth) && !s.SecretRef) errs.push_back(Required(path.Child("secretRef"), ""));
  return errs;
}

ErrorList validateFCVolumeSource(const FCVolumeSource& s, const Path& path) {
  ErrorList errs;
  Need(s.TargetWWNs.empty(), path.Child("targetWWNs"), errs);
  // Here the lun can be absent, and that is an error of its own, so an explicit 0 stays
  // distinguishable from a missing value. The iSCSI lun is a plain number, where 0 is simply
  // valid.
  if (!s.Lun) {
    errs.push_back(Required(path.Child("lun"), ""));
  } else if (*s.Lun < 0 || *s.Lun > 255) {
    errs.push_back(Invalid(path.Child("lun"), *s.Lun, uv::InclusiveRangeError(0, 255)));
  }
  return errs;
}

ErrorList validateGCEPersistentDiskVolumeSource(const GCEPersistentDiskVolumeSource& s, const Path& path) {
  ErrorList errs;
  Need(s.PDName.empty(), path.Child("pdName"), errs);
  if (s.Partition < 0 || s.Partition > 255) {
    errs.push_back(Invalid(path.Child("partition"), s.Partition, PartitionRangeMessage()));
  }
  return errs;
}

ErrorList validateAWSElasticBlockStoreVolumeSource(const AWSElasticBlockStoreVolumeSource& s, const Path& path) {
  ErrorList errs;
  Need(s.VolumeID.empty(), path.Child("volumeID"), errs);
  if (s.Partition < 0 || s.Partition > 255) {
    errs.push_back(Invalid(path.Child("partition"), s.Partition, PartitionRangeMessage()));
  }
  return errs;
}

ErrorList validateNFSVolumeSource(const NFSVolumeSource& s, const Path& path) {
  ErrorList errs;
  Need(s.Server.empty(), path.Child("server"), errs);
  Need(s.Path.empty(), path.Child("path"), errs);
  // Also true for an empty path, which therefore gets this error in addition to the Required one.
  if (!s.Path.starts_with('/')) errs.push_back(Invalid(path.Child("path"), s.Path, "must be an absolute path"));
  return errs;
}

// Tells whether e splits into host and port at its last colon. "[::1]:80" passes: ']' is at index
// 4 and the last colon at 5, directly behind it. "[::1]" fails, because its last colon is inside
// the brackets, and "::1:80" fails, because an IPv6 host needs brackets. Only the structure is
// examined; the port is not parsed as a number.
bool IsHostPortPair(std::string_view e) {
  size_t colon = e.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host;
  // Where the search for stray brackets starts. Without a leading '[' the whole string is
  // searched; otherwise the matched pair is skipped, so only additional brackets are found.
  size_t open = 0, close = 0;
  if (!e.empty() && e.front() == '[') {
    size_t end = e.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return false;
    host = e.substr(1, end - 1);
    open = 1;
    close = end + 1;
  } else {
    host = e.substr(0, colon);
    // With the split at the last colon, another colon in the host makes the division ambiguous. A
    // '%', which introduces an IPv6 zone, is likewise accepted only inside brackets.
    if (host.find(':') != std::string_view::npos || host.find('%') != std::string_view::npos) return false;
  }
  if (e.find('[', open) != std::string_view::npos) return false;
  if (e.find(']', close) != std::string_view::npos) return false;
  return true;
}

ErrorList validateQuobyteVolumeSource(const QuobyteVolumeSource& s, const Path& path) {
  constexpr std::string_view kPairs = "must be a host:port pair or multiple pairs separated by commas";
  ErrorList errs;
  if (s.Registry.empty()) {
    errs.push_back(Required(path.Child("registry"), kPairs));
  } else {
    // A view into s.Registry that shrinks by one entry each round. For "a:1,b:2" the rounds see
    // "a:1" and then "b:2". A trailing comma leaves an empty last entry, which has no colon and
    // fails. Every bad entry adds an error, and each error shows the whole registry string.
    std::string_view rest = s.Registry;
    while (true) {
      size_t comma = rest.find(',');
      // For the last entry comma is npos, and substr then takes all that is left.
      if (!IsHostPortPair(rest.substr(0, comma))) errs.push_back(Invalid(path.Child("registry"), s.Registry, kPairs));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  Need(s.Volume.empty(), path.Child("volume"), errs);
  return errs;
}

ErrorList validateGlusterfs(const GlusterfsVolumeSource& s, const Path& path) {
  ErrorList errs;
  Need(s.EndpointsName.empty(), path.Child("endpoints"), errs);
  Need(s.Path.empty(), path.Child("path"), errs);
  return errs;
}

// Exactly one of name and UUID must be given. The slash rule looks at the name on its own, so a
// volume with both fields set and a slash in the name gets two errors.
ErrorList validateFlockerVolumeSource(const FlockerVolumeSource& s, const Path& path) {
  ErrorList errs;
  if (s.DatasetName.empty() && s.DatasetUUID.empty()) {
    errs.push_back(Required(path, "one of datasetName and datasetUUID is required"));
  }
  if (!s.DatasetName.empty() && !s.DatasetUUID.empty()) {
    errs.push_back(Invalid(path, "resource", "datasetName and datasetUUID can not be specified simultaneously"));
  }
  if (s.DatasetName.find('/') != std::string::npos) {
    errs.push_back(Invalid(path.Child("datasetName"), s.DatasetName, "must not contain '/'"));
  }
  return errs;
}

ErrorList validateRBDVolumeSource(const RBDVolumeSource& s, const Path& path) {
  ErrorList errs;
  Need(s.CephMonitors.empty(), path.Child("monitors"), errs);
  Need(s.RBDImage.empty(), path.Child("image"), errs);
  return errs;
}

ErrorList validateCinderVolumeSource(const CinderVolumeSource& s, const Path& path) {
  ErrorList errs;
  Need(s.VolumeID.empty(), path.Child("volumeID"), errs);
  return errs;
}

ErrorList validateCephFSVolumeSource(const CephFSVolumeSource& s, const Path& path) {
  ErrorList errs;
  Need(s.Monitors.empty(), path.Child("monitors"), errs);
  return errs;
}

ErrorList validateFlexVolumeSource(const FlexVolumeSource& s, const Path& path) {
  ErrorList errs;
  Need(s.Driver.empty(), path.Child("driver"), errs);
  for (const auto& [key, value] : s.Options) {
    // Takes the part of the key before the first '/', or the whole key if it has none. The added
    // leading dot lets one suffix test cover the bare domain and its subdomains:
    // "corvane.internal/x" becomes ".corvane.internal" and matches, as does
    // "a.corvane.internal/x", while "mycorvane.internal/x" does not.
    std::string ns = "." + key.substr(0, key.find('/'));
    // Lower-casing makes the reserved names match in any case. The lambda takes unsigned char
    // because std::tolower is undefined for negative values other than EOF. The error still shows
    // the key as given.
    std::transform(ns.begin(), ns.end(), ns.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ns.ends_with(".corvane.internal") || ns.ends_with(".cvz.internal")) {
      errs.push_back(Invalid(path.Child("options").Key(key), key,
                             "corvane.internal and cvz.internal namespaces are reserved"));
    }
  }
  return errs;
}

ErrorList validateAzureFile(const AzureFileVolumeSource& s, const Path& path) {
  ErrorList errs;
  Need(s.SecretName.empty(), path.Child("secretName"), errs);
  Need(s.ShareName.empty(), path.Child("shareName"), errs);
  return errs;
}

ErrorList validateAzureDisk(const AzureDiskVolumeSource& s, const Path& path) {
  ErrorList errs;
  Need(s.DiskName.empty(), path.Child("diskName"), errs);
  Need(s.DataDiskURI.empty(), path.Child("diskURI"), errs);
  // An absent caching mode is accepted; a present one must match exactly, including case.
  if (s.CachingMode && *s.CachingMode != "None" && *s.CachingMode != "ReadOnly" && *s.CachingMode != "ReadWrite") {
    errs.push_back(NotSupported(path.Child("cachingMode"), *s.CachingMode, {"None", "ReadOnly", "ReadWrite"}));
  }
  // The form of the disk URI depends on the kind, so without a kind the URI only has to be
  // non-empty.
  if (s.Kind) {
    const std::string& kind = *s.Kind;
    if (kind != "Shared" && kind != "Dedicated" && kind != "Managed") {
      errs.push_back(NotSupported(path.Child("kind"), kind, {"Dedicated", "Managed", "Shared"}));
    }
    // A managed disk is named by a resource id, the others by a blob URL. An unknown kind takes
    // the else branch too: "managed" in lower case with a "/subscriptions/" URI gives one error
    // for the kind and another for the URI. Only the prefix is tested; the patterns in the
    // messages are there to show the user the full form.
    if (kind == "Managed") {
      if (!s.DataDiskURI.starts_with("/subscriptions/")) {
        errs.push_back(NotSupported(
            path.Child("diskURI"), s.DataDiskURI,
            {"/subscriptions/{sub-id}/resourcegroups/{group-name}/providers/microsoft.compute/disks/{disk-id}"}));
      }
    } else if (!s.DataDiskURI.starts_with("https://")) {
      errs.push_back(NotSupported(path.Child("diskURI"), s.DataDiskURI,
                                  {"https://{account-name}.blob.core.windows.net/{container-name}/{disk-name}.vhd"}));
    }
  }
  return errs;
}

ErrorList validateVsphereVolumeSource(const VsphereVirtualDiskVolumeSource& s, const Path& path) {
  ErrorList errs;
  Need(s.VolumePath.empty(), path.Child("volumePath"), errs);
  return errs;
}

ErrorList validatePhotonPersistentDiskVolumeSource(const PhotonPersistentDiskVolumeSource& s, const Path& path) {
  ErrorList errs;
  Need(s.PdID.empty(), path.Child("pdID"), errs);
  return errs;
}

ErrorList validatePortworxVolumeSource(const PortworxVolumeSource& s, const Path& path) {
  ErrorList errs;
  Need(s.VolumeID.empty(), path.Child("volumeID"), errs);
  return errs;
}

ErrorList validateScaleIOVolumeSource(const ScaleIOVolumeSource& s, const Path& path) {
  ErrorList errs;
  Need(s.Gateway.empty(), path.Child("gateway"), errs);
  Need(s.System.empty(), path.Child("system"), errs);
  Need(s.VolumeName.empty(), path.Child("volumeName"), errs);
  return errs;
}

// Not one of the sources validateVolumeSource accepts. It applies the same two rules as hostPath,
// with one error for an empty path.
ErrorList validateLocalVolumeSource(const LocalVolumeSource& s, const Path& path) {
  if (s.Path.empty()) return {Required(path.Child("path"), "")};
  return validatePathNoBacksteps(s.Path, path.Child("path"));
}

namespace {
// The rules common to both StorageOS source types. The volume name is mandatory and the namespace
// optional, but a namespace that is given must be a DNS label just like the name.
ErrorList StorageOSNames(const std::string& volume, const std::string& ns, const Path& path) {
  ErrorList errs;
  if (volume.empty()) {
    errs.push_back(Required(path.Child("volumeName"), ""));
  } else {
    Append(errs, ValidateDNS1123Label(volume, path.Child("volumeName")));
  }
  if (!ns.empty()) Append(errs, ValidateDNS1123Label(ns, path.Child("volumeNamespace")));
  return errs;
}
}  // namespace

ErrorList validateStorageOSVolumeSource(const StorageOSVolumeSource& s, const Path& path) {
  ErrorList errs = StorageOSNames(s.VolumeName, s.VolumeNamespace, path);
  // A secret reference may be left out, but one that is present must have a name.
  if (s.SecretRef && s.SecretRef->Name.empty()) errs.push_back(Required(path.Child("secretRef", "name"), ""));
  return errs;
}

// Differs from the volume form above in the secret reference, which carries a namespace here and
// must have both parts filled in. Each missing part is reported separately.
ErrorList validateStorageOSPersistentVolumeSource(const StorageOSPersistentVolumeSource& s, const Path& path) {
  ErrorList errs = StorageOSNames(s.VolumeName, s.VolumeNamespace, path);
  if (s.SecretRef) {
    if (s.SecretRef->Name.empty()) errs.push_back(Required(path.Child("secretRef", "name"), ""));
    if (s.SecretRef->Namespace.empty()) errs.push_back(Required(path.Child("secretRef", "namespace"), ""));
  }
  return errs;
}

}  // namespace unicorv::pkg::api::validation
