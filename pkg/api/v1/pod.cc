/*
 * Moves init container data between a pod's annotations and its typed fields, and walks the secret
 * and config map names a pod refers to. The two annotation functions run in opposite directions:
 * one parses the beta texts into Spec and Status, the other writes the statuses out as JSON. Both
 * visitors share one template for the references inside containers and then go through the volumes
 * themselves. A false from the callback is passed up through each level, so no later name is
 * reached.
 */
#include "pkg/api/v1/pod.h"

#include "machinery/reflect/json.h"

namespace unicorv::pkg::api::v1 {

namespace reflect = machinery::reflect;

// Parses into locals and assigns only after both texts have decoded, so a bad second annotation
// cannot leave the first one applied.
base::Status SetInitContainersAndStatuses(Pod* pod) {
  const auto& a = pod->ObjectMeta.Annotations;
  std::optional<std::vector<Container>> init;
  std::optional<std::vector<ContainerStatus>> statuses;
  // An absent key or an empty text leaves the optional unset and the pod's own list untouched,
  // while "[]" sets it to an empty list that then replaces the pod's.
  if (auto it = a.find(api::kPodInitContainersBetaAnnotation); it != a.end() && !it->second.empty()) {
    init.emplace();
    UNICORV_RETURN_IF_ERROR(reflect::FromJson(it->second, &*init));
  }
  if (auto it = a.find(api::kPodInitContainerStatusesBetaAnnotation); it != a.end() && !it->second.empty()) {
    statuses.emplace();
    UNICORV_RETURN_IF_ERROR(reflect::FromJson(it->second, &*statuses));
  }
  if (init) pod->Spec.InitContainers = std::move(*init);
  if (statuses) pod->Status.InitContainerStatuses = std::move(*statuses);
  return base::OkStatus();
}

base::Status SetInitContainersStatusesAnnotations(Pod* pod) {
  auto& a = pod->ObjectMeta.Annotations;
  if (pod->Status.InitContainerStatuses.empty()) {
    a.erase(api::kPodInitContainerStatusesAlphaAnnotation);
    a.erase(api::kPodInitContainerStatusesBetaAnnotation);
    return base::OkStatus();
  }
  // Encoding comes before the map is touched, so an error keeps both old annotations.
  UNICORV_ASSIGN_OR_RETURN(std::string text, reflect::ToJson(pod->Status.InitContainerStatuses));
  // The copy has to come first, because the next line moves the text away.
  a[api::kPodInitContainerStatusesAlphaAnnotation] = text;
  a[api::kPodInitContainerStatusesBetaAnnotation] = std::move(text);
  return base::OkStatus();
}

namespace {

// env_ref and key_ref return a pointer to the name inside the pod, or null when the entry refers
// to something else, which skips it. Init containers come before the others, and within a
// container EnvFrom comes before Env.
template <typename EnvRef, typename KeyRef>
bool VisitContainers(const Pod& pod, const NameVisitor& visit, EnvRef env_ref, KeyRef key_ref) {
  for (const auto* list : {&pod.Spec.InitContainers, &pod.Spec.Containers}) {
    for (const auto& c : *list) {
      for (const auto& from : c.EnvFrom) {
        if (const std::string* n = env_ref(from); n && !visit(*n)) return false;
      }
      for (const auto& e : c.Env) {
        if (!e.ValueFrom) continue;
        if (const std::string* n = key_ref(*e.ValueFrom); n && !visit(*n)) return false;
      }
    }
  }
  return true;
}

}  // namespace

bool VisitPodSecretNames(const Pod& pod, const NameVisitor& visit) {
  for (const auto& r : pod.Spec.ImagePullSecrets) {
    if (!visit(r.Name)) return false;
  }
  bool go_on = VisitContainers(
      pod, visit,
      [](const EnvFromSource& f) { return f.SecretRef ? &f.SecretRef->LocalObjectReference.Name : nullptr; },
      [](const EnvVarSource& s) { return s.SecretKeyRef ? &s.SecretKeyRef->LocalObjectReference.Name : nullptr; });
  if (!go_on) return false;
  // The else-if chain looks at one source per volume, the first that is set. Names are not
  // deduplicated, so a secret used twice is visited twice.
  for (const auto& v : pod.Spec.Volumes) {
    const VolumeSource& s = v.VolumeSource;
    // An absent reference counts as true, meaning go on.
    auto ref = [&](const std::optional<LocalObjectReference>& r) { return !r || visit(r->Name); };
    if (s.AzureFile) {
      if (!s.AzureFile->SecretName.empty() && !visit(s.AzureFile->SecretName)) return false;
    } else if (s.CephFS) {
      if (!ref(s.CephFS->SecretRef)) return false;
    } else if (s.FlexVolume) {
      if (!ref(s.FlexVolume->SecretRef)) return false;
    } else if (s.Projected) {
      for (const auto& p : s.Projected->Sources) {
        if (p.Secret && !visit(p.Secret->LocalObjectReference.Name)) return false;
      }
    } else if (s.RBD) {
      if (!ref(s.RBD->SecretRef)) return false;
    } else if (s.Secret) {
      if (!visit(s.Secret->SecretName)) return false;
    } else if (s.ScaleIO) {
      if (!ref(s.ScaleIO->SecretRef)) return false;
    } else if (s.ISCSI) {
      if (!ref(s.ISCSI->SecretRef)) return false;
    } else if (s.StorageOS) {
      if (!ref(s.StorageOS->SecretRef)) return false;
    }
  }
  return true;
}

bool VisitPodConfigmapNames(const Pod& pod, const NameVisitor& visit) {
  bool go_on = VisitContainers(
      pod, visit,
      [](const EnvFromSource& f) { return f.ConfigMapRef ? &f.ConfigMapRef->LocalObjectReference.Name : nullptr; },
      [](const EnvVarSource& s) {
        return s.ConfigMapKeyRef ? &s.ConfigMapKeyRef->LocalObjectReference.Name : nullptr;
      });
  if (!go_on) return false;
  for (const auto& v : pod.Spec.Volumes) {
    const VolumeSource& s = v.VolumeSource;
    if (s.Projected) {
      for (const auto& p : s.Projected->Sources) {
        if (p.ConfigMap && !visit(p.ConfigMap->LocalObjectReference.Name)) return false;
      }
    } else if (s.ConfigMap) {
      if (!visit(s.ConfigMap->LocalObjectReference.Name)) return false;
    }
  }
  return true;
}

}  // namespace unicorv::pkg::api::v1
