/*
 * Limits what a node's own credentials may write to pods and nodes. Admit turns the user into a
 * node name and passes it to AdmitPod or AdmitNode, which compare it with the object or the
 * request. A pod create is judged by the posted pod alone, while the other permitted pod writes go
 * through BoundNode, which may have to fetch the stored pod. When the binding cannot be found out
 * the write is refused, except for the delete of a pod that is already gone.
 */
#include "plugin/pkg/admission/noderestriction/admission.h"

#include "base/strings/quote.h"
#include "fmt/format.h"
#include "pkg/api/validation/annotations.h"
#include "server/admission/errors.h"

namespace unicorv::plugin::pkg::admission::noderestriction {

namespace {

admission::Error Forbid(const admission::Attributes& a, const std::string& why) {
  return admission::NewForbidden(a, base::PermissionDenied(why));
}

// Stops at the first reference found. A source counts by being set, whatever its contents are.
bool UsesReferences(const api::Pod& pod) {
  if (!pod.Spec.ServiceAccountName.empty()) return true;
  for (const auto& v : pod.Spec.Volumes) {
    const auto& s = v.VolumeSource;
    if (s.Secret || s.ConfigMap || s.PersistentVolumeClaim) return true;
  }
  // Covers single variables as well as whole imports through EnvFrom. Init containers go through
  // the same check, or a secret named only there would slip by.
  auto env_refs = [](const std::vector<api::Container>& cs) {
    for (const auto& c : cs) {
      for (const auto& e : c.Env) {
        if (e.ValueFrom && (e.ValueFrom->SecretKeyRef || e.ValueFrom->ConfigMapKeyRef)) return true;
      }
      for (const auto& f : c.EnvFrom) {
        if (f.SecretRef || f.ConfigMapRef) return true;
      }
    }
    return false;
  };
  return env_refs(pod.Spec.Containers) || env_refs(pod.Spec.InitContainers);
}

}  // namespace

admission::Error Plugin::Admit(const admission::request::Context&, const admission::Attributes& a) {
  auto [node, is_node] = identifier_->NodeIdentity(a.GetUserInfo().get());
  if (!is_node) return {};
  // A node without a name must stop here: further down, an empty name would equal the empty
  // spec.nodeName of a pod that is not bound yet.
  if (node.empty()) return Forbid(a, "could not determine node from user");
  // "pods" and "nodes" mean the core resources only; the same names in another API group pass.
  if (!a.GetResource().Group.empty()) return {};
  if (a.GetResource().Resource == "pods") return AdmitPod(node, a);
  if (a.GetResource().Resource == "nodes") return AdmitNode(node, a);
  return {};
}

base::Result<std::string> Plugin::BoundNode(const admission::Attributes& a) const {
  // The old object comes first, because on an update the new one is what the node itself posted
  // and could claim any binding. Objects that are not pods are skipped, which leads to the lookup
  // below.
  for (const auto* obj : {a.GetOldObject().get(), a.GetObject().get()}) {
    if (!obj) continue;
    if (const auto* pod = obj->As<api::Pod>()) return pod->Spec.NodeName;
  }
  if (!pods_) return base::FailedPrecondition("the pod cannot be looked up");
  // A failed lookup returns its status unchanged, so AdmitPod can still tell NotFound from other
  // errors.
  UNICORV_ASSIGN_OR_RETURN(api::Pod pod, pods_(a.GetNamespace(), a.GetName()));
  return pod.Spec.NodeName;
}

admission::Error Plugin::AdmitPod(const std::string& node, const admission::Attributes& a) const {
  const std::string& sub = a.GetSubresource();
  // A plain create has no stored pod to compare with, so the posted one has to meet all the
  // conditions. With a subresource, such as "eviction", it falls through to the checks below.
  if (a.GetOperation() == admission::Operation::kCreate && sub.empty()) {
    const api::Pod* pod = a.GetObject() ? a.GetObject()->As<api::Pod>() : nullptr;
    if (!pod) return Forbid(a, "unexpected object");
    // Only the presence of the key matters; its value is not read.
    if (!pod->ObjectMeta.Annotations.contains(std::string(api::validation::kMirrorPodAnnotationKey))) {
      return Forbid(a, fmt::format("pod does not have \"{}\" annotation, node {} can only create mirror pods",
                                   api::validation::kMirrorPodAnnotationKey, base::strings::Quote(node)));
    }
    if (pod->Spec.NodeName != node) {
      return Forbid(a, fmt::format("node {} can only create pods with spec.nodeName set to itself",
                                   base::strings::Quote(node)));
    }
    if (UsesReferences(*pod)) {
      return Forbid(a, fmt::format("node {} can not create pods that reference secrets, config maps, "
                                   "claims or service accounts",
                                   base::strings::Quote(node)));
    }
    return {};
  }
  // These three forms are the whole list. A plain update of a pod, for instance, is refused even
  // when the pod is bound to this node.
  const bool status_update = a.GetOperation() == admission::Operation::kUpdate && sub == "status";
  const bool eviction = a.GetOperation() == admission::Operation::kCreate && sub == "eviction";
  const bool deletion = a.GetOperation() == admission::Operation::kDelete && sub.empty();
  if (!status_update && !eviction && !deletion) {
    return Forbid(a, fmt::format("unexpected operation {} of pods/{} by node {}",
                                 admission::OperationName(a.GetOperation()), sub, base::strings::Quote(node)));
  }
  auto bound = BoundNode(a);
  if (!bound.ok()) {
    // A pod already gone may be deleted again without harm.
    if (deletion && bound.status().code() == base::Code::kNotFound) return {};
    return Forbid(a, fmt::format("node {} cannot verify the pod: {}", base::strings::Quote(node),
                                 bound.status().message()));
  }
  // An unbound pod has an empty node name, which never equals the non-empty name of the caller, so
  // it is refused too.
  if (*bound != node) {
    return Forbid(a, fmt::format("node {} can only change pods bound to itself", base::strings::Quote(node)));
  }
  return {};
}

admission::Error Plugin::AdmitNode(const std::string& node, const admission::Attributes& a) const {
  std::string name = a.GetName();
  // On a create the name is taken from the posted node, since the request itself may carry none.
  // Other operations, and creates without a node object, go by the request's name.
  if (a.GetOperation() == admission::Operation::kCreate && a.GetObject()) {
    if (const auto* n = a.GetObject()->As<api::Node>()) name = n->ObjectMeta.Name;
  }
  if (name != node) {
    return Forbid(a,
                  fmt::format("node {} cannot modify node {}", base::strings::Quote(node), base::strings::Quote(name)));
  }
  return {};
}

void Register(admission::Plugins& plugins, PodGetter pods) {
  // The getter is copied into the factory, so plugins made later can still look pods up. The
  // configuration argument is ignored.
  plugins.Register(kPluginName, [pods](const std::optional<std::string>&) -> base::Result<admission::InterfacePtr> {
    return admission::InterfacePtr(
        std::make_shared<Plugin>(auth::authorizer::node::NewDefaultNodeIdentifier(), pods));
  });
}

}  // namespace unicorv::plugin::pkg::admission::noderestriction
