/*
 * Judges pods, pod templates, bindings, log options and replication controllers, mostly gathering
 * errors rather than stopping at the first. ValidatePodSpec is the shared core: ValidatePod calls
 * it directly, while templates and controllers reach it through ValidatePodTemplateSpec. Updates
 * run ValidateObjectMetaUpdate first and then the rules of their kind. Rules that hold only for
 * some callers, such as the one on white space around images or the restart policy of a
 * controller, sit outside the core.
 */
#include "pkg/api/validation/pod.h"

#include "base/strings/utf8.h"
#include "machinery/util/net/ip.h"
#include "pkg/api/validation/annotations.h"
#include "pkg/api/validation/containers.h"
#include "pkg/api/validation/scheduling.h"
#include "pkg/api/validation/volumes.h"

namespace unicorv::pkg::api::validation {

namespace uv = machinery::util::validation;
namespace mv = machinery::api::validation;
using field::Append;
using field::Forbidden;
using field::Invalid;
using field::NewPath;
using field::NotSupported;
using field::Required;

namespace {

// Unicode white space counts, so an image such as "busybox\u00a0" is refused
// here rather than failing later as a reference no registry knows.
bool HasSurroundingSpace(const std::string& s) { return base::strings::TrimUnicodeSpace(s).size() != s.size(); }

// Called by ValidatePod and not by ValidatePodSpec, so pod templates are not held to this rule. An
// empty image passes here, as trimming removes nothing.
ErrorList validateContainersOnlyForPod(const std::vector<Container>& containers, const Path& path) {
  ErrorList errs;
  for (size_t i = 0; i < containers.size(); ++i) {
    if (HasSurroundingSpace(containers[i].Image)) {
      errs.push_back(Invalid(path.Index(static_cast<int64_t>(i)).Child("image"), containers[i].Image,
                             "must not have leading or trailing whitespace"));
    }
  }
  return errs;
}

ErrorList validateRestartPolicy(const std::string& policy, const Path& path) {
  if (policy.empty()) return {Required(path, "")};
  if (policy == "Always" || policy == "OnFailure" || policy == "Never") return {};
  return {NotSupported(path, policy, {"Always", "OnFailure", "Never"})};
}

ErrorList validateDNSPolicy(const std::string& policy, const Path& path) {
  if (policy.empty()) return {Required(path, "")};
  if (policy == "ClusterFirstWithHostNet" || policy == "ClusterFirst" || policy == "Default") return {};
  return {NotSupported(path, policy, {"ClusterFirstWithHostNet", "ClusterFirst", "Default"})};
}

// With host networking each port must repeat its number as the host port: containerPort 80 with
// hostPort 0 is refused, 80 with 80 passes. Without host networking no port is looked at here.
ErrorList validateHostNetwork(bool host_network, const std::vector<Container>& containers, const Path& path) {
  ErrorList errs;
  if (!host_network) return errs;
  for (size_t i = 0; i < containers.size(); ++i) {
    for (size_t j = 0; j < containers[i].Ports.size(); ++j) {
      const ContainerPort& p = containers[i].Ports[j];
      if (p.HostPort != p.ContainerPort) {
        errs.push_back(Invalid(
            path.Index(static_cast<int64_t>(i)).Child("ports").Index(static_cast<int64_t>(j)).Child("containerPort"),
            p.ContainerPort, "must match `hostPort` when `hostNetwork` is true"));
      }
    }
  }
  return errs;
}

// Host aliases are written into the pod's own hosts file, which a pod on the
// host's network does not get. Reported at the spec itself.
ErrorList validateHostNetworkNoHostAliases(bool host_network, const std::vector<HostAlias>& aliases, const Path& path) {
  if (host_network && !aliases.empty()) return {Forbidden(path, "may not be set when `hostNetwork` is true")};
  return {};
}

// A reference holds only a name, which no rule judges.
ErrorList validateImagePullSecrets(const std::vector<LocalObjectReference>&, const Path&) { return {}; }

std::string LabelsLiteral(const std::map<std::string, std::string>& labels) { return StringMapLiteral(labels); }

}  // namespace

// The path carries no index, so errors are reported at ip or hostnames directly under it, and only
// the value shows which alias is meant. An alias with no host names passes if its IP parses.
ErrorList ValidateHostAliases(const std::vector<HostAlias>& aliases, const Path& path) {
  ErrorList errs;
  for (const HostAlias& a : aliases) {
    if (!machinery::util::net::ParseIP(a.IP)) errs.push_back(Invalid(path.Child("ip"), a.IP, "must be valid IP address"));
    for (const std::string& h : a.Hostnames) Append(errs, ValidateDNS1123Subdomain(h, path.Child("hostnames")));
  }
  return errs;
}

// Needs the whole spec and its path because the host-network rules concern containers and host
// aliases, which lie outside the security context; their errors are reported under spec_path, the
// others under path. A null context gives no errors.
ErrorList ValidatePodSecurityContext(const Box<PodSecurityContext>& sc, const PodSpec& spec,
                                     const Path& spec_path, const Path& path) {
  ErrorList errs;
  if (!sc) return errs;
  Append(errs, validateHostNetwork(sc->HostNetwork, spec.Containers, spec_path.Child("containers")));
  Append(errs, validateHostNetworkNoHostAliases(sc->HostNetwork, spec.HostAliases, spec_path));
  if (sc->FSGroup) {
    // The ID checks return a list of messages, each of which becomes its own error; an empty list
    // means the ID is valid.
    for (const std::string& m : uv::IsValidGroupID(*sc->FSGroup)) errs.push_back(Invalid(path.Child("fsGroup"), *sc->FSGroup, m));
  }
  if (sc->RunAsUser) {
    for (const std::string& m : uv::IsValidUserID(*sc->RunAsUser)) {
      errs.push_back(Invalid(path.Child("runAsUser"), *sc->RunAsUser, m));
    }
  }
  for (size_t i = 0; i < sc->SupplementalGroups.size(); ++i) {
    int64_t g = sc->SupplementalGroups[i];
    for (const std::string& m : uv::IsValidGroupID(g)) {
      errs.push_back(Invalid(path.Child("supplementalGroups").Index(static_cast<int64_t>(i)), g, m));
    }
  }
  return errs;
}

// Runs its checks in a fixed order and returns all their errors. Names such as nodeName, hostname
// and subdomain are optional and judged only when they are not empty.
ErrorList ValidatePodSpec(const PodSpec& spec, const Path& path) {
  ErrorList errs;
  // Must come first: its first result is what the container and init-container checks are given to
  // judge against.
  auto [volumes, verrs] = ValidateVolumes(spec.Volumes, path.Child("volumes"));
  Append(errs, std::move(verrs));
  Append(errs, validateContainers(spec.Containers, volumes, path.Child("containers")));
  Append(errs, validateInitContainers(spec.InitContainers, spec.Containers, volumes, path.Child("initContainers")));
  Append(errs, validateRestartPolicy(spec.RestartPolicy, path.Child("restartPolicy")));
  Append(errs, validateDNSPolicy(spec.DNSPolicy, path.Child("dnsPolicy")));
  Append(errs, mv::ValidateLabels(spec.NodeSelector, path.Child("nodeSelector")));
  Append(errs, ValidatePodSecurityContext(spec.SecurityContext, spec, path, path.Child("securityContext")));
  Append(errs, validateImagePullSecrets(spec.ImagePullSecrets, path.Child("imagePullSecrets")));
  Append(errs, validateAffinity(spec.Affinity, path.Child("affinity")));
  if (!spec.ServiceAccountName.empty()) {
    for (const std::string& m : ValidateServiceAccountName(spec.ServiceAccountName, false)) {
      errs.push_back(Invalid(path.Child("serviceAccountName"), spec.ServiceAccountName, m));
    }
  }
  if (!spec.NodeName.empty()) {
    for (const std::string& m : ValidateNodeName(spec.NodeName, false)) {
      errs.push_back(Invalid(path.Child("nodeName"), spec.NodeName, m));
    }
  }
  // The limits are inclusive: 0 is refused and 2147483647, the largest signed 32-bit value,
  // passes. ValidatePodUpdate has a range of its own, which starts at 0.
  if (spec.ActiveDeadlineSeconds && (*spec.ActiveDeadlineSeconds < 1 || *spec.ActiveDeadlineSeconds > 2147483647)) {
    errs.push_back(Invalid(path.Child("activeDeadlineSeconds"), *spec.ActiveDeadlineSeconds,
                           uv::InclusiveRangeError(1, 2147483647)));
  }
  if (!spec.Hostname.empty()) Append(errs, ValidateDNS1123Label(spec.Hostname, path.Child("hostname")));
  if (!spec.Subdomain.empty()) Append(errs, ValidateDNS1123Label(spec.Subdomain, path.Child("subdomain")));
  if (!spec.Tolerations.empty()) Append(errs, ValidateTolerations(spec.Tolerations, path.Child("tolerations")));
  if (!spec.HostAliases.empty()) Append(errs, ValidateHostAliases(spec.HostAliases, path.Child("hostAliases")));
  return errs;
}

ErrorList ValidatePod(const Pod& pod) {
  ErrorList errs = ValidateObjectMeta(pod.ObjectMeta, true, ValidatePodName, NewPath("metadata"));
  Append(errs, ValidatePodSpecificAnnotations(pod.ObjectMeta.Annotations, pod.Spec, NewPath("metadata", "annotations")));
  Append(errs, ValidatePodSpec(pod.Spec, NewPath("spec")));
  Append(errs, validateContainersOnlyForPod(pod.Spec.Containers, NewPath("spec", "containers")));
  Append(errs, validateContainersOnlyForPod(pod.Spec.InitContainers, NewPath("spec", "initContainers")));
  return errs;
}

// Sets stop when the counts differ; the caller must then return, because it goes on to pair
// containers by index. The old list is used for its size alone, so changes to a container are not
// judged here.
ErrorList ValidateContainerUpdates(const std::vector<Container>& now, const std::vector<Container>& before, bool& stop,
                                   const Path& path) {
  stop = false;
  if (now.size() != before.size()) {
    stop = true;
    return {Forbidden(path, "pod updates may not add or remove containers")};
  }
  ErrorList errs;
  for (size_t i = 0; i < now.size(); ++i) {
    Path ip = path.Index(static_cast<int64_t>(i)).Child("image");
    // ValidatePodUpdate does not run ValidatePodSpec, so the new image is checked here. An empty
    // one gets Required alone; one made only of spaces gets just the white-space error.
    if (now[i].Image.empty()) errs.push_back(Required(ip, ""));
    if (HasSurroundingSpace(now[i].Image)) {
      errs.push_back(Invalid(ip, now[i].Image, "must not have leading or trailing whitespace"));
    }
  }
  return errs;
}

// Lets images, the active deadline and added tolerations change, and refuses other spec changes.
// The fields that may change are judged on their own, then given their stored values in a copy of
// the new spec; whatever still differs from the stored spec was not allowed to change.
ErrorList ValidatePodUpdate(Pod& now, Pod& before) {
  ErrorList errs = ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, NewPath("metadata"));
  Append(errs, ValidatePodSpecificAnnotationUpdates(now, before, NewPath("metadata", "annotations")));
  bool stop = false;
  Append(errs, ValidateContainerUpdates(now.Spec.Containers, before.Spec.Containers, stop, NewPath("spec", "containers")));
  // Going on after containers were added would make the image loops below read past the end of the
  // stored list.
  if (stop) return errs;
  Append(errs, ValidateContainerUpdates(now.Spec.InitContainers, before.Spec.InitContainers, stop,
                                        NewPath("spec", "initContainers")));
  if (stop) return errs;

  Path deadline = NewPath("spec", "activeDeadlineSeconds");
  if (now.Spec.ActiveDeadlineSeconds) {
    int64_t v = *now.Spec.ActiveDeadlineSeconds;
    if (v < 0 || v > 2147483647) {
      errs.push_back(Invalid(deadline, v, uv::InclusiveRangeError(0, 2147483647)));
      return errs;
    }
    // A deadline may be set where there was none, and after that only kept or shortened: from 100,
    // both 50 and 100 pass and 200 is refused. This refusal returns at once, so the toleration and
    // spec comparisons below do not run.
    if (before.Spec.ActiveDeadlineSeconds && *before.Spec.ActiveDeadlineSeconds < v) {
      errs.push_back(Invalid(deadline, v, "must be less than or equal to previous value"));
      return errs;
    }
  } else if (before.Spec.ActiveDeadlineSeconds) {
    // There is no return here: the copy below takes the stored deadline, so clearing it gives this
    // error without also counting as a spec change.
    errs.push_back(Invalid(deadline, BadValue::Null(), "must not update from a positive integer to nil value"));
  }

  // Compare on a copy that takes from the old spec what may change.
  PodSpec mungled = now.Spec;
  for (size_t i = 0; i < mungled.Containers.size(); ++i) mungled.Containers[i].Image = before.Spec.Containers[i].Image;
  for (size_t i = 0; i < mungled.InitContainers.size(); ++i) {
    mungled.InitContainers[i].Image = before.Spec.InitContainers[i].Image;
  }
  mungled.ActiveDeadlineSeconds = before.Spec.ActiveDeadlineSeconds;
  mungled.Tolerations = before.Spec.Tolerations;
  // Reads now.Spec rather than mungled, whose tolerations have just been replaced by the stored
  // ones.
  Append(errs, validateOnlyAddedTolerations(now.Spec.Tolerations, before.Spec.Tolerations, NewPath("spec", "tolerations")));
  if (!(mungled == before.Spec)) {
    errs.push_back(Forbidden(NewPath("spec"),
                             "pod updates may not change fields other than `spec.containers[*].image`, "
                             "`spec.initContainers[*].image`, `spec.activeDeadlineSeconds` or `spec.tolerations` "
                             "(only additions to existing tolerations)"));
  }
  return errs;
}

ErrorList ValidatePodStatusUpdate(Pod& now, Pod& before) {
  ErrorList errs = ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, NewPath("metadata"));
  Append(errs, ValidatePodSpecificAnnotationUpdates(now, before, NewPath("metadata", "annotations")));
  // Must come before the spec is overwritten below, after which the two names are equal. Other
  // spec changes are dropped without an error.
  if (now.Spec.NodeName != before.Spec.NodeName) {
    errs.push_back(Forbidden(NewPath("status", "nodeName"), "may not be changed directly"));
  }
  now.Spec = before.Spec;
  return errs;
}

ErrorList ValidatePodBinding(const Binding& binding) {
  ErrorList errs;
  // An empty kind is accepted as well as Node; "<empty>" stands in the list only to tell the
  // reader so, and is itself refused as a kind.
  if (!binding.Target.Kind.empty() && binding.Target.Kind != "Node") {
    errs.push_back(NotSupported(NewPath("target", "kind"), binding.Target.Kind, {"Node", "<empty>"}));
  }
  if (binding.Target.Name.empty()) errs.push_back(Required(NewPath("target", "name"), ""));
  return errs;
}

ErrorList ValidatePodTemplate(const PodTemplate& tmpl) {
  ErrorList errs = ValidateObjectMeta(tmpl.ObjectMeta, true, ValidatePodTemplateName, NewPath("metadata"));
  Append(errs, ValidatePodTemplateSpec(tmpl.Template, NewPath("template")));
  return errs;
}

ErrorList ValidatePodTemplateUpdate(PodTemplate& now, PodTemplate& before) {
  ErrorList errs = ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, NewPath("metadata"));
  // The template is judged as on create and not compared with the stored one, so any valid
  // template may replace it.
  Append(errs, ValidatePodTemplateSpec(now.Template, NewPath("template")));
  return errs;
}

ErrorList ValidatePodLogOptions(const PodLogOptions& opts) {
  ErrorList errs;
  // A tail of zero lines is valid, while a byte limit must be at least 1; unset options are not
  // judged.
  if (opts.TailLines && *opts.TailLines < 0) {
    errs.push_back(Invalid(NewPath("tailLines"), *opts.TailLines, "must be greater than or equal to 0"));
  }
  if (opts.LimitBytes && *opts.LimitBytes < 1) {
    errs.push_back(Invalid(NewPath("limitBytes"), *opts.LimitBytes, "must be greater than 0"));
  }
  // With both set only the conflict is reported: the range of sinceSeconds is judged in the else
  // branch, so sinceSeconds 0 together with a sinceTime gives one error.
  if (opts.SinceSeconds && opts.SinceTime) {
    errs.push_back(Forbidden(NewPath(""), "at most one of `sinceTime` or `sinceSeconds` may be specified"));
  } else if (opts.SinceSeconds && *opts.SinceSeconds < 1) {
    errs.push_back(Invalid(NewPath("sinceSeconds"), *opts.SinceSeconds, "must be greater than 0"));
  }
  return errs;
}

// Of the template's metadata only labels and annotations are judged here; a name or namespace in
// it is passed over.
ErrorList ValidatePodTemplateSpec(const PodTemplateSpec& spec, const Path& path) {
  ErrorList errs = mv::ValidateLabels(spec.ObjectMeta.Labels, path.Child("labels"));
  Append(errs, ValidateAnnotations(spec.ObjectMeta.Annotations, path.Child("annotations")));
  Append(errs, ValidatePodSpecificAnnotations(spec.ObjectMeta.Annotations, spec.Spec, path.Child("annotations")));
  Append(errs, ValidatePodSpec(spec.Spec, path.Child("spec")));
  return errs;
}

// Looks at GCE disks alone and does not know the replica count, so the caller decides when the
// rule applies.
ErrorList ValidateReadOnlyPersistentDisks(const std::vector<Volume>& volumes, const Path& path) {
  ErrorList errs;
  for (size_t i = 0; i < volumes.size(); ++i) {
    const auto& gce = volumes[i].VolumeSource.GCEPersistentDisk;
    if (gce && !gce->ReadOnly) {
      errs.push_back(Invalid(path.Index(static_cast<int64_t>(i)).Child("gcePersistentDisk", "readOnly"), false,
                             "must be true for replicated pods > 1; GCE PD can only be mounted on multiple machines if "
                             "it is read-only"));
    }
  }
  return errs;
}

namespace {

// The equality selector a label map stands for; empty when any entry is not
// a valid label, so such a selector matches nothing in particular.
bool SelectorEmpty(const std::map<std::string, std::string>& selector) {
  if (selector.empty()) return true;
  for (const auto& [k, v] : selector) {
    // One bad entry makes the whole selector count as empty: with app=web and "a b"=x the answer
    // is true, because "a b" is not a qualified name, although app=web is valid.
    if (!uv::IsQualifiedName(k).empty() || !uv::IsValidLabelValue(v).empty()) return true;
  }
  return false;
}

// Each selector entry must be among the labels, which may hold more: the selector app=web matches
// the labels app=web, tier=front. An empty map matches any labels, so the caller has to test
// SelectorEmpty first.
bool SelectorMatches(const std::map<std::string, std::string>& selector, const std::map<std::string, std::string>& labels) {
  for (const auto& [k, v] : selector) {
    auto it = labels.find(k);
    if (it == labels.end() || it->second != v) return false;
  }
  return true;
}

}  // namespace

// An invalid selector is reported as a missing one, because SelectorEmpty answers true for both.
ErrorList ValidateNonEmptySelector(const std::map<std::string, std::string>& selector, const Path& path) {
  if (SelectorEmpty(selector)) return {Required(path, "")};
  return {};
}

ErrorList ValidatePodTemplateSpecForRC(const std::optional<PodTemplateSpec>& tmpl,
                                       const std::map<std::string, std::string>& selector, int32_t replicas,
                                       const Path& path) {
  if (!tmpl) return {Required(path, "")};
  ErrorList errs;
  // An empty or invalid selector is left to ValidateNonEmptySelector, so it is not reported again
  // as a mismatch.
  if (!SelectorEmpty(selector) && !SelectorMatches(selector, tmpl->ObjectMeta.Labels)) {
    errs.push_back(Invalid(path.Child("metadata", "labels"), BadValue::Literal(LabelsLiteral(tmpl->ObjectMeta.Labels)),
                           "`selector` does not match template `labels`"));
  }
  Append(errs, ValidatePodTemplateSpec(*tmpl, path));
  if (replicas > 1) Append(errs, ValidateReadOnlyPersistentDisks(tmpl->Spec.Volumes, path.Child("spec", "volumes")));
  // ValidatePodTemplateSpec has already judged the policy as for any pod, so OnFailure gives only
  // this error, while an empty policy gives Required there and this one as well.
  if (tmpl->Spec.RestartPolicy != "Always") {
    errs.push_back(NotSupported(path.Child("spec", "restartPolicy"), tmpl->Spec.RestartPolicy, {"Always"}));
  }
  // Any value is refused, even one in range; a deadline of 0 gets this error on top of the range
  // error from ValidatePodSpec.
  if (tmpl->Spec.ActiveDeadlineSeconds) {
    errs.push_back(Invalid(path.Child("spec", "activeDeadlineSeconds"), *tmpl->Spec.ActiveDeadlineSeconds,
                           "must not be specified"));
  }
  return errs;
}

ErrorList ValidateReplicationControllerSpec(const ReplicationControllerSpec& spec, const Path& path) {
  ErrorList errs = ValidateNonnegativeField(spec.MinReadySeconds, path.Child("minReadySeconds"));
  Append(errs, ValidateNonEmptySelector(spec.Selector, path.Child("selector")));
  Append(errs, ValidateNonnegativeField(spec.Replicas, path.Child("replicas")));
  Append(errs, ValidatePodTemplateSpecForRC(spec.Template, spec.Selector, spec.Replicas, path.Child("template")));
  return errs;
}

// The counts are checked for sign first and then against each other, so one count can collect
// several errors. With 3 replicas, 2 ready and 4 available, availableReplicas is reported twice:
// above replicas and above readyReplicas.
ErrorList ValidateReplicationControllerStatus(const ReplicationControllerStatus& s, const Path& path) {
  ErrorList errs = ValidateNonnegativeField(s.Replicas, path.Child("replicas"));
  Append(errs, ValidateNonnegativeField(s.FullyLabeledReplicas, path.Child("fullyLabeledReplicas")));
  Append(errs, ValidateNonnegativeField(s.ReadyReplicas, path.Child("readyReplicas")));
  Append(errs, ValidateNonnegativeField(s.AvailableReplicas, path.Child("availableReplicas")));
  Append(errs, ValidateNonnegativeField(s.ObservedGeneration, path.Child("observedGeneration")));
  constexpr std::string_view kAboveReplicas = "cannot be greater than status.replicas";
  if (s.FullyLabeledReplicas > s.Replicas) {
    errs.push_back(Invalid(path.Child("fullyLabeledReplicas"), s.FullyLabeledReplicas, kAboveReplicas));
  }
  if (s.ReadyReplicas > s.Replicas) errs.push_back(Invalid(path.Child("readyReplicas"), s.ReadyReplicas, kAboveReplicas));
  if (s.AvailableReplicas > s.Replicas) {
    errs.push_back(Invalid(path.Child("availableReplicas"), s.AvailableReplicas, kAboveReplicas));
  }
  // Not covered by the checks above: 3 replicas, 1 ready and 2 available pass those and fail here.
  if (s.AvailableReplicas > s.ReadyReplicas) {
    errs.push_back(Invalid(path.Child("availableReplicas"), s.AvailableReplicas, "cannot be greater than readyReplicas"));
  }
  return errs;
}

ErrorList ValidateReplicationController(const ReplicationController& rc) {
  ErrorList errs = ValidateObjectMeta(rc.ObjectMeta, true, ValidateReplicationControllerName, NewPath("metadata"));
  Append(errs, ValidateReplicationControllerSpec(rc.Spec, NewPath("spec")));
  return errs;
}

// The stored controller serves only the metadata check; a changed selector or template is judged
// as on create and not compared with the old one.
ErrorList ValidateReplicationControllerUpdate(ReplicationController& now, ReplicationController& before) {
  ErrorList errs = ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, NewPath("metadata"));
  Append(errs, ValidateReplicationControllerSpec(now.Spec, NewPath("spec")));
  return errs;
}

// Judges the metadata and the status counts alone; unlike ValidatePodStatusUpdate, it leaves
// now.Spec as it is.
ErrorList ValidateReplicationControllerStatusUpdate(ReplicationController& now, ReplicationController& before) {
  ErrorList errs = ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, NewPath("metadata"));
  Append(errs, ValidateReplicationControllerStatus(now.Status, NewPath("status")));
  return errs;
}

}  // namespace unicorv::pkg::api::validation
