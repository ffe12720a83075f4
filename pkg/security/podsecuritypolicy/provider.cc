/*
 * Fills in and checks a pod's security settings against one policy. Provider::New refuses policies
 * whose rules couldn't be applied, so the other methods use the first range or the SELinux options
 * of a MustRunAs rule without testing for them again. The Create methods return defaulted copies
 * and leave the pod alone; the caller stores them in the pod before calling the Validate methods,
 * which fill in nothing. Container defaults and checks both look at the merged pod and container
 * settings, so a pod-wide user counts for a container that names none.
 */
#include "pkg/security/podsecuritypolicy/provider.h"

#include <algorithm>

#include "fmt/format.h"

namespace unicorv::pkg::security::podsecuritypolicy {

namespace {

// Both ends are included: 1000-2000 admits 1000 and 2000. An empty list admits nothing.
bool InRanges(int64_t v, const std::vector<extensions::IDRange>& ranges) {
  for (const auto& r : ranges) {
    if (v >= r.Min && v <= r.Max) return true;
  }
  return false;
}

// Text for error messages: ranges 10-20 and 30-40 give "[10-20 30-40]".
std::string RangesText(const std::vector<extensions::IDRange>& ranges) {
  std::vector<std::string> parts;
  for (const auto& r : ranges) parts.push_back(fmt::format("{}-{}", r.Min, r.Max));
  return fmt::format("[{}]", fmt::join(parts, " "));
}

// non_root_ok is true just for the user rule, so MustRunAsNonRoot on a group or SELinux rule ends
// up as unrecognized. For SELinux, has_ranges tells whether the policy has options.
base::Status CheckRule(const std::string& what, const std::string& rule, bool non_root_ok, bool has_ranges) {
  if (rule == kRunAsAny || (non_root_ok && rule == kMustRunAsNonRoot)) return base::OkStatus();
  if (rule == kMustRunAs) {
    if (!has_ranges) return base::InvalidArgument(what + " MustRunAs needs at least one range");
    return base::OkStatus();
  }
  return base::InvalidArgument(fmt::format("unrecognized {} strategy type {}", what, rule));
}

// Compares exactly; "*" has no special meaning here, so callers that honor it look for it
// themselves.
bool Has(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The groups strategy: MustRunAs requires every id in the ranges (and at
// least one id); RunAsAny anything.
field::ErrorList ValidateIDs(const std::string& rule, const std::vector<extensions::IDRange>& ranges,
                             const std::vector<int64_t>& ids, const field::Path& path) {
  field::ErrorList errs;
  if (rule != kMustRunAs) return errs;
  if (ids.empty()) {
    errs.push_back(field::Invalid(path, "", "unable to validate empty groups against required ranges"));
    return errs;
  }
  // Each id outside the ranges gets its own error: 5 and 6 against 5-5 give one, for 6.
  for (int64_t id : ids) {
    if (!InRanges(id, ranges)) {
      errs.push_back(field::Invalid(path, static_cast<long long>(id),
                                    fmt::format("{} is not an allowed group, must be in the ranges {}", id,
                                                RangesText(ranges))));
    }
  }
  return errs;
}

}  // namespace

std::optional<api::SecurityContext> DetermineEffectiveSecurityContext(const api::Pod& pod,
                                                                      const api::Container& container) {
  const auto& psc = pod.Spec.SecurityContext;
  const auto& csc = container.SecurityContext;
  // Counts only the pod fields that have a container counterpart; a pod context with just an fs
  // group is treated as setting nothing.
  const bool pod_has = psc && (psc->SELinuxOptions || psc->RunAsUser || psc->RunAsNonRoot);
  if (!pod_has && !csc) return std::nullopt;
  if (!pod_has) return csc;
  api::SecurityContext out;
  out.SELinuxOptions = psc->SELinuxOptions;
  out.RunAsUser = psc->RunAsUser;
  out.RunAsNonRoot = psc->RunAsNonRoot;
  if (!csc) return out;
  // From here on presence decides, not value: a container's explicit false replaces the pod's
  // true, while a field it leaves unset keeps the pod's.
  if (csc->SELinuxOptions) out.SELinuxOptions = csc->SELinuxOptions;
  if (csc->Capabilities) out.Capabilities = csc->Capabilities;
  if (csc->Privileged) out.Privileged = csc->Privileged;
  if (csc->RunAsUser) out.RunAsUser = csc->RunAsUser;
  if (csc->RunAsNonRoot) out.RunAsNonRoot = csc->RunAsNonRoot;
  if (csc->ReadOnlyRootFilesystem) out.ReadOnlyRootFilesystem = csc->ReadOnlyRootFilesystem;
  return out;
}

// The first source set wins, in this order. The strings are compared exactly with the policy's
// volume list, so changing one changes what existing policies allow. A source without a line here
// yields "", which a policy naming only particular kinds refuses.
std::string VolumeKind(const api::VolumeSource& v) {
  if (v.HostPath) return "hostPath";
  if (v.EmptyDir) return "emptyDir";
  if (v.GCEPersistentDisk) return "gcePersistentDisk";
  if (v.AWSElasticBlockStore) return "awsElasticBlockStore";
  if (v.GitRepo) return "gitRepo";
  if (v.Secret) return "secret";
  if (v.NFS) return "nfs";
  if (v.ISCSI) return "iscsi";
  if (v.Glusterfs) return "glusterfs";
  if (v.PersistentVolumeClaim) return "persistentVolumeClaim";
  if (v.RBD) return "rbd";
  if (v.FlexVolume) return "flexVolume";
  if (v.Cinder) return "cinder";
  if (v.CephFS) return "cephFS";
  if (v.Flocker) return "flocker";
  if (v.DownwardAPI) return "downwardAPI";
  if (v.FC) return "fc";
  if (v.AzureFile) return "azureFile";
  if (v.ConfigMap) return "configMap";
  if (v.VsphereVolume) return "vsphereVolume";
  if (v.Quobyte) return "quobyte";
  if (v.AzureDisk) return "azureDisk";
  if (v.PhotonPersistentDisk) return "photonPersistentDisk";
  if (v.Projected) return "projected";
  if (v.PortworxVolume) return "portworxVolume";
  if (v.ScaleIO) return "scaleIO";
  if (v.StorageOS) return "storageos";
  return "";
}

base::Result<std::unique_ptr<Provider>> Provider::New(const extensions::PodSecurityPolicy& psp) {
  const auto& s = psp.Spec;
  // These checks are what makes the later front() calls and the dereference of the SELinux options
  // valid; dropping one would let an empty range list reach them.
  UNICORV_RETURN_IF_ERROR(CheckRule("runAsUser", s.RunAsUser.Rule, true, !s.RunAsUser.Ranges.empty()));
  UNICORV_RETURN_IF_ERROR(CheckRule("fsGroup", s.FSGroup.Rule, false, !s.FSGroup.Ranges.empty()));
  UNICORV_RETURN_IF_ERROR(
      CheckRule("supplementalGroups", s.SupplementalGroups.Rule, false, !s.SupplementalGroups.Ranges.empty()));
  UNICORV_RETURN_IF_ERROR(CheckRule("seLinux", s.SELinux.Rule, false, s.SELinux.SELinuxOptions.has_value()));
  // The constructor is private, so std::make_unique couldn't call it.
  return std::unique_ptr<Provider>(new Provider(psp));
}

api::PodSecurityContext Provider::CreatePodSecurityContext(const api::Pod& pod) const {
  api::PodSecurityContext sc = pod.Spec.SecurityContext.value_or(api::PodSecurityContext{});
  const auto& s = psp_.Spec;
  // With ranges 10-20 and 30-40 an unset group becomes 10; a group the pod names is kept, even
  // outside the ranges, and left for validation to refuse.
  if (!sc.FSGroup && s.FSGroup.Rule == kMustRunAs) sc.FSGroup = s.FSGroup.Ranges.front().Min;
  // An empty list counts as unset and gets a single group.
  if (sc.SupplementalGroups.empty() && s.SupplementalGroups.Rule == kMustRunAs) {
    sc.SupplementalGroups = {s.SupplementalGroups.Ranges.front().Min};
  }
  if (!sc.SELinuxOptions && s.SELinux.Rule == kMustRunAs) sc.SELinuxOptions = s.SELinux.SELinuxOptions;
  return sc;
}

api::SecurityContext Provider::CreateContainerSecurityContext(const api::Pod& pod, const api::Container& c) const {
  // Starts from the container's own settings, not the merged ones, so the pod's values aren't
  // copied into the container.
  api::SecurityContext sc = c.SecurityContext.value_or(api::SecurityContext{});
  const auto effective = DetermineEffectiveSecurityContext(pod, c);
  const auto& s = psp_.Spec;
  // A pod-wide user holds back the default, which would otherwise win over it as the container's
  // own field. With pod user 1500 and range 1000-2000 the container stays unset and runs as 1500,
  // not 1000. MustRunAsNonRoot gives no default.
  if (!(effective && effective->RunAsUser) && s.RunAsUser.Rule == kMustRunAs) {
    sc.RunAsUser = s.RunAsUser.Ranges.front().Min;
  }
  if (!(effective && effective->SELinuxOptions) && s.SELinux.Rule == kMustRunAs) {
    sc.SELinuxOptions = s.SELinux.SELinuxOptions;
  }
  // Only an unset field is filled in; an explicit false stays and is refused by
  // ValidateContainerSecurityContext.
  if (s.ReadOnlyRootFilesystem && !sc.ReadOnlyRootFilesystem) sc.ReadOnlyRootFilesystem = true;
  // Without this condition a container with no capability settings would get an empty set where it
  // had none.
  if (!s.DefaultAddCapabilities.empty() || !s.RequiredDropCapabilities.empty()) {
    api::Capabilities caps = sc.Capabilities.value_or(api::Capabilities{});
    for (const auto& a : s.DefaultAddCapabilities) {
      // A default the container drops itself isn't added back, and one it already adds isn't
      // listed twice.
      if (!Has(caps.Add, a) && !Has(caps.Drop, a)) caps.Add.push_back(a);
    }
    for (const auto& d : s.RequiredDropCapabilities) {
      if (!Has(caps.Drop, d)) caps.Drop.push_back(d);
    }
    sc.Capabilities = std::move(caps);
  }
  return sc;
}

field::ErrorList Provider::ValidatePodSecurityContext(const api::Pod& pod, const field::Path& path) const {
  field::ErrorList errs;
  const auto& s = psp_.Spec;
  const api::PodSecurityContext sc = pod.Spec.SecurityContext.value_or(api::PodSecurityContext{});
  if (sc.HostNetwork && !s.HostNetwork) errs.push_back(field::Invalid(path.Child("hostNetwork"), true, "Host network is not allowed to be used"));
  if (sc.HostPID && !s.HostPID) errs.push_back(field::Invalid(path.Child("hostPID"), true, "Host PID is not allowed to be used"));
  if (sc.HostIPC && !s.HostIPC) errs.push_back(field::Invalid(path.Child("hostIPC"), true, "Host IPC is not allowed to be used"));
  // Wraps the single group in a list of zero or one ids so that ValidateIDs can judge it; under
  // MustRunAs an unset group is therefore an error.
  std::vector<int64_t> fs;
  if (sc.FSGroup) fs.push_back(*sc.FSGroup);
  field::Append(errs, ValidateIDs(s.FSGroup.Rule, s.FSGroup.Ranges, fs, path.Child("fsGroup")));
  field::Append(errs, ValidateIDs(s.SupplementalGroups.Rule, s.SupplementalGroups.Ranges, sc.SupplementalGroups,
                                  path.Child("supplementalGroups")));
  // A pod-wide SELinux setting must be the policy's; the containers are
  // checked each on their own.
  if (s.SELinux.Rule == kMustRunAs && sc.SELinuxOptions && !(*sc.SELinuxOptions == *s.SELinux.SELinuxOptions)) {
    errs.push_back(field::Invalid(path.Child("seLinuxOptions"), "", "does not match required SELinux options"));
  }
  const bool all_volumes = Has(s.Volumes, kAllVolumes);
  for (size_t i = 0; i < pod.Spec.Volumes.size(); ++i) {
    const std::string kind = VolumeKind(pod.Spec.Volumes[i].VolumeSource);
    if (!all_volumes && !Has(s.Volumes, kind)) {
      // The path starts from spec.volumes and not from the path argument, because volumes aren't
      // part of the security context.
      errs.push_back(field::Invalid(field::NewPath("spec", "volumes").Index(static_cast<int64_t>(i)), kind,
                                    fmt::format("{} volumes are not allowed to be used", kind)));
    }
  }
  return errs;
}

field::ErrorList Provider::ValidateContainerSecurityContext(const api::Pod& pod, const api::Container& c,
                                                            const field::Path& path) const {
  field::ErrorList errs;
  const auto& s = psp_.Spec;
  // Uses the merged settings, so a bad pod-wide user is reported for each container that doesn't
  // override it.
  const api::SecurityContext sc = DetermineEffectiveSecurityContext(pod, c).value_or(api::SecurityContext{});
  if (sc.Privileged.value_or(false) && !s.Privileged) {
    errs.push_back(field::Invalid(path.Child("privileged"), true, "Privileged containers are not allowed"));
  }
  // User.
  if (s.RunAsUser.Rule == kMustRunAs) {
    if (!sc.RunAsUser) {
      errs.push_back(field::Required(path.Child("runAsUser"), ""));
    } else if (!InRanges(*sc.RunAsUser, s.RunAsUser.Ranges)) {
      errs.push_back(field::Invalid(path.Child("runAsUser"), static_cast<long long>(*sc.RunAsUser),
                                    fmt::format("UID on container {} does not match required range.  Found {}, allowed: {}",
                                                c.Name, *sc.RunAsUser, RangesText(s.RunAsUser.Ranges))));
    }
  } else if (s.RunAsUser.Rule == kMustRunAsNonRoot) {
    // UID 0 is refused even when RunAsNonRoot is true. With no UID, RunAsNonRoot has to be true.
    // UID 5 passes with RunAsNonRoot unset but fails with an explicit false.
    if (sc.RunAsUser && *sc.RunAsUser == 0) {
      errs.push_back(field::Invalid(path.Child("runAsUser"), 0, fmt::format("running with the root UID is forbidden")));
    } else if (!sc.RunAsUser && !sc.RunAsNonRoot.value_or(false)) {
      errs.push_back(field::Required(path.Child("runAsNonRoot"), "must be true"));
    } else if (sc.RunAsNonRoot && !*sc.RunAsNonRoot) {
      errs.push_back(field::Invalid(path.Child("runAsNonRoot"), false, "must be true"));
    }
  }
  // SELinux.
  if (s.SELinux.Rule == kMustRunAs && !(sc.SELinuxOptions && *sc.SELinuxOptions == *s.SELinux.SELinuxOptions)) {
    // Options that are unset fail here too, whereas the pod-wide check lets them pass.
    errs.push_back(field::Invalid(path.Child("seLinuxOptions"), "", "does not match required SELinux options"));
  }
  // Capabilities: added ones must be allowed or defaults; required drops dropped.
  if (sc.Capabilities) {
    for (const auto& a : sc.Capabilities->Add) {
      // The defaults count as allowed, or a capability added by CreateContainerSecurityContext
      // could be refused here.
      if (!Has(s.AllowedCapabilities, "*") && !Has(s.AllowedCapabilities, a) && !Has(s.DefaultAddCapabilities, a)) {
        errs.push_back(field::Invalid(path.Child("capabilities", "add"), a,
                                      fmt::format("capability may not be added")));
      }
    }
  }
  // Stands outside the block above so that a container with no capability settings still fails for
  // each required drop.
  for (const auto& d : s.RequiredDropCapabilities) {
    if (!sc.Capabilities || !Has(sc.Capabilities->Drop, d)) {
      errs.push_back(field::Required(path.Child("capabilities", "drop"), fmt::format("{} is required to be dropped but was not found", d)));
    }
  }
  if (s.ReadOnlyRootFilesystem && !sc.ReadOnlyRootFilesystem.value_or(false)) {
    errs.push_back(field::Invalid(path.Child("readOnlyRootFilesystem"), false,
                                  "ReadOnlyRootFilesystem must be set to true"));
  }
  for (size_t i = 0; i < c.Ports.size(); ++i) {
    const int32_t hp = c.Ports[i].HostPort;
    // Zero means the port asks for no host port. Any other value needs a matching range, so a
    // policy without HostPorts refuses it.
    if (hp == 0) continue;
    bool ok = false;
    std::vector<std::string> allowed;
    // Goes through all ranges even after a match, as the message lists them: 80 against 8000-8080
    // ends in "Allowed ports: [8000-8080]".
    for (const auto& r : s.HostPorts) {
      ok = ok || (hp >= r.Min && hp <= r.Max);
      allowed.push_back(fmt::format("{}-{}", r.Min, r.Max));
    }
    if (!ok) {
      errs.push_back(field::Invalid(path.Child("ports").Index(static_cast<int64_t>(i)).Child("hostPort"), hp,
                                    fmt::format("Host port {} is not allowed to be used. Allowed ports: [{}]", hp,
                                                fmt::join(allowed, " "))));
    }
  }
  return errs;
}

}  // namespace unicorv::pkg::security::podsecuritypolicy
