#include "pkg/controller/volume/attachdetach/util/util.h"

#include <fmt/format.h>

#include "base/log.h"

namespace unicorv::pkg::controller::volume::attachdetach::util {

std::string UniquePodName(const v1::Pod& pod) { return std::string(pod.ObjectMeta.UID); }

base::Result<std::shared_ptr<const pkg::volume::Spec>> CreateVolumeSpec(
    const v1::Volume& pod_volume, const std::string& ns, const client::listers::core::v1::PersistentVolumeClaimLister& claims,
    const client::listers::core::v1::PersistentVolumeLister& volumes) {
  const auto& src = pod_volume.VolumeSource.PersistentVolumeClaim;
  if (!src) {
    pkg::volume::Spec s;
    s.Volume = pod_volume;
    return std::make_shared<const pkg::volume::Spec>(std::move(s));
  }
  UNICORV_V(10)("Found PVC, ClaimName: \"{}\"/\"{}\"", ns, src->ClaimName);
  auto wrap = [&](const std::string& e) {
    return base::FailedPrecondition(fmt::format("error processing PVC \"{}\"/\"{}\": {}", ns, src->ClaimName, e));
  };
  auto [claim, cerr] = claims.PersistentVolumeClaims(ns).Get(src->ClaimName);
  if (cerr || !claim) {
    return wrap(fmt::format("failed to find PVC {}/{} in PVCInformer cache: {}", ns, src->ClaimName, cerr.Text()));
  }
  if (claim->Status.Phase != "Bound" || claim->Spec.VolumeName.empty()) {
    return wrap(fmt::format("PVC {}/{} has non-bound phase (\"{}\") or empty pvc.Spec.VolumeName (\"{}\")", ns,
                            src->ClaimName, claim->Status.Phase, claim->Spec.VolumeName));
  }
  const std::string& pv_name = claim->Spec.VolumeName;
  UNICORV_V(10)("Found bound PV for PVC (ClaimName \"{}\"/\"{}\" pvcUID {}): pvName=\"{}\"", ns, src->ClaimName,
                claim->ObjectMeta.UID, pv_name);
  auto [pv, verr] = volumes.Get(pv_name);
  if (verr || !pv) return wrap(fmt::format("failed to find PV \"{}\" in PVInformer cache: {}", pv_name, verr.Text()));
  if (!pv->Spec.ClaimRef) {
    return wrap(fmt::format(
        "found PV object \"{}\" but it has a nil pv.Spec.ClaimRef indicating it is not yet bound to the claim", pv_name));
  }
  if (pv->Spec.ClaimRef->UID != claim->ObjectMeta.UID) {
    return wrap(fmt::format("found PV object \"{}\" but its pv.Spec.ClaimRef.UID (\"{}\") does not point to claim.UID "
                            "(\"{}\")",
                            pv_name, pv->Spec.ClaimRef->UID, claim->ObjectMeta.UID));
  }
  return std::make_shared<const pkg::volume::Spec>(
      pkg::volume::NewSpecFromPersistentVolume(std::make_shared<const v1::PersistentVolume>(*pv), src->ReadOnly));
}

bool IsPodTerminated(const v1::Pod& pod) {
  if (pod.Status.Phase == "Failed" || pod.Status.Phase == "Succeeded") return true;
  if (!pod.ObjectMeta.DeletionTimestamp) return false;
  for (const auto& s : pod.Status.ContainerStatuses) {
    if (!s.State.Waiting && !s.State.Terminated) return false;
  }
  return true;
}

bool DetermineVolumeAction(const v1::Pod* pod, const cache::DesiredStateOfWorld& dsw, bool default_action) {
  if (!pod || pod->Spec.Volumes.empty()) return default_action;
  bool keep = dsw.GetKeepTerminatedPodVolumesForNode(pod->Spec.NodeName);
  return IsPodTerminated(*pod) ? keep : default_action;
}

void ProcessPodVolumes(const std::shared_ptr<const v1::Pod>& pod, bool add, cache::DesiredStateOfWorld& dsw,
                       const pkg::volume::VolumePluginMgr& plugins,
                       const client::listers::core::v1::PersistentVolumeClaimLister& claims,
                       const client::listers::core::v1::PersistentVolumeLister& volumes) {
  if (!pod) return;
  const auto& ns = pod->ObjectMeta.Namespace;
  const auto& name = pod->ObjectMeta.Name;
  if (pod->Spec.Volumes.empty()) {
    UNICORV_V(10)("Skipping processing of pod \"{}\"/\"{}\": it has no volumes.", ns, name);
    return;
  }
  const std::string& node = pod->Spec.NodeName;
  if (node.empty()) {
    UNICORV_V(10)("Skipping processing of pod \"{}\"/\"{}\": it is not scheduled to a node.", ns, name);
    return;
  }
  if (!dsw.NodeExists(node)) {
    UNICORV_V(10)("Skipping processing of pod \"{}\"/\"{}\": it is scheduled to node \"{}\" which is not managed by the "
                  "controller.",
                  ns, name, node);
    return;
  }
  const std::string pod_name = UniquePodName(*pod);
  for (const auto& v : pod->Spec.Volumes) {
    auto spec = CreateVolumeSpec(v, ns, claims, volumes);
    if (!spec.ok()) {
      UNICORV_V(10)("Error processing volume \"{}\" for pod \"{}\"/\"{}\": {}", v.Name, ns, name, spec.status().message());
      continue;
    }
    auto plugin = plugins.FindAttachablePluginBySpec(**spec);
    if (!plugin.ok() || !*plugin) {
      UNICORV_V(10)("Skipping volume \"{}\" for pod \"{}\"/\"{}\": it does not implement attacher interface. err={}",
                    v.Name, ns, name, plugin.ok() ? "<nil>" : plugin.status().message());
      continue;
    }
    if (add) {
      if (auto st = dsw.AddPod(pod_name, pod, *spec, node); !st.ok()) {
        UNICORV_V(10)("Failed to add volume \"{}\" for pod \"{}\"/\"{}\" to desiredStateOfWorld. {}", v.Name, ns, name,
                      st.status().message());
      }
      continue;
    }
    auto unique = pkg::volume::GetUniqueVolumeNameFromSpec(**plugin, **spec);
    if (!unique.ok()) {
      UNICORV_V(10)("Failed to delete volume \"{}\" for pod \"{}\"/\"{}\" from desiredStateOfWorld. "
                    "GetUniqueVolumeNameFromSpec failed with {}",
                    v.Name, ns, name, unique.status().message());
      continue;
    }
    dsw.DeletePod(pod_name, *unique, node);
  }
}

}  // namespace unicorv::pkg::controller::volume::attachdetach::util
