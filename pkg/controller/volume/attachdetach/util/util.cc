/*
 * Resolves pod volumes through the claim and volume listers and feeds the result into the desired
 * state. ProcessPodVolumes drives the work: for each volume it builds a spec with
 * CreateVolumeSpec, finds an attachable plugin for that spec, then adds or removes the pod's
 * entry. A claim takes two lookups, claim to volume name and UID, then volume name to spec, and
 * the UID passed between them ties both ends together. Failures come back as results from the
 * lookups but are only logged by ProcessPodVolumes, so its caller gets no error.
 */
#include "pkg/controller/volume/attachdetach/util/util.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"

namespace unicorv::pkg::controller::volume::attachdetach::util {

using base::strings::Quote;

std::string UniquePodName(const v1::Pod& pod) { return std::string(pod.ObjectMeta.UID); }

// The claim side of a two-way check: the claim must say it is bound and name a volume. The UID is
// returned with the name so that GetPVSpecFromCache can check that the volume points back.
base::Result<std::pair<std::string, std::string>> GetPVCFromCacheExtractPV(
    const std::string& ns, const std::string& claim_name, const client::listers::core::v1::PersistentVolumeClaimLister& claims) {
  auto [claim, err] = claims.PersistentVolumeClaims(ns).Get(claim_name);
  if (err || !claim) {
    return base::NotFound(fmt::format("failed to find PVC {}/{} in PVCInformer cache: {}", ns, claim_name, err.Text()));
  }
  // Both conditions are needed, and one message reports both values: a claim in phase "Pending"
  // that already names a volume fails here, and so does a "Bound" claim with an empty name.
  if (claim->Status.Phase != "Bound" || claim->Spec.VolumeName.empty()) {
    return base::FailedPrecondition(fmt::format("PVC {}/{} has non-bound phase ({}) or empty pvc.Spec.VolumeName ({})", ns,
                                                claim_name, Quote(claim->Status.Phase), Quote(claim->Spec.VolumeName)));
  }
  return std::pair<std::string, std::string>{claim->Spec.VolumeName, claim->ObjectMeta.UID};
}

base::Result<std::shared_ptr<const pkg::volume::Spec>> GetPVSpecFromCache(
    const std::string& name, bool read_only, const std::string& expected_claim_uid,
    const client::listers::core::v1::PersistentVolumeLister& volumes) {
  auto [pv, err] = volumes.Get(name);
  if (err || !pv) return base::NotFound(fmt::format("failed to find PV {} in PVInformer cache: {}", Quote(name), err.Text()));
  // The claim may name the volume before the volume refers to the claim, so a missing reference is
  // reported as not yet bound. This test must come before the UID comparison, which dereferences
  // it.
  if (!pv->Spec.ClaimRef) {
    return base::FailedPrecondition(fmt::format(
        "found PV object {} but it has a nil pv.Spec.ClaimRef indicating it is not yet bound to the claim", Quote(name)));
  }
  // UIDs are compared rather than names, so a volume still tied to a deleted claim is refused for
  // a new claim of the same name.
  if (pv->Spec.ClaimRef->UID != expected_claim_uid) {
    return base::FailedPrecondition(
        fmt::format("found PV object {} but its pv.Spec.ClaimRef.UID ({}) does not point to claim.UID ({})", Quote(name),
                    Quote(pv->Spec.ClaimRef->UID), Quote(expected_claim_uid)));
  }
  // The spec holds its own copy of the volume, so it does not depend on the lister's object after
  // this returns.
  return std::make_shared<const pkg::volume::Spec>(
      pkg::volume::NewSpecFromPersistentVolume(std::make_shared<const v1::PersistentVolume>(*pv), read_only));
}

base::Result<std::shared_ptr<const pkg::volume::Spec>> CreateVolumeSpec(
    const v1::Volume& pod_volume, const std::string& ns, const client::listers::core::v1::PersistentVolumeClaimLister& claims,
    const client::listers::core::v1::PersistentVolumeLister& volumes) {
  // Only a claim source needs the listers; other volumes return here without a lookup and cannot
  // fail.
  const auto& src = pod_volume.VolumeSource.PersistentVolumeClaim;
  if (!src) {
    pkg::volume::Spec s;
    s.Volume = pod_volume;
    return std::make_shared<const pkg::volume::Spec>(std::move(s));
  }
  UNICORV_V(10)("Found PVC, ClaimName: {}/{}", Quote(ns), Quote(src->ClaimName));
  // Adds the claim's namespace and name to a lookup error but keeps its code, so callers can still
  // tell not found from a failed precondition.
  auto wrap = [&](const base::Status& e) {
    return base::Status(e.code(), fmt::format("error processing PVC {}/{}: {}", Quote(ns), Quote(src->ClaimName), e.message()));
  };
  auto bound = GetPVCFromCacheExtractPV(ns, src->ClaimName, claims);
  if (!bound.ok()) return wrap(bound.status());
  // These names refer into `bound`, which must outlive their use below.
  const auto& [pv_name, claim_uid] = *bound;
  UNICORV_V(10)("Found bound PV for PVC (ClaimName {}/{} pvcUID {}): pvName={}", Quote(ns), Quote(src->ClaimName),
                claim_uid, Quote(pv_name));
  auto spec = GetPVSpecFromCache(pv_name, src->ReadOnly, claim_uid, volumes);
  if (!spec.ok()) return wrap(spec.status());
  return spec;
}

bool IsPodTerminated(const v1::Pod& pod) {
  if (pod.Status.Phase == "Failed" || pod.Status.Phase == "Succeeded") return true;
  // Without a deletion timestamp, a pod in another phase counts as live even if its containers
  // have all stopped.
  if (!pod.ObjectMeta.DeletionTimestamp) return false;
  for (const auto& s : pod.Status.ContainerStatuses) {
    // A container that is neither waiting nor terminated counts as running. A pod being deleted
    // with no container statuses passes the loop and is terminated.
    if (!s.State.Waiting && !s.State.Terminated) return false;
  }
  return true;
}

bool DetermineVolumeAction(const v1::Pod* pod, const cache::DesiredStateOfWorld& dsw, bool default_action) {
  if (!pod || pod->Spec.Volumes.empty()) return default_action;
  bool keep = dsw.GetKeepTerminatedPodVolumesForNode(pod->Spec.NodeName);
  // For a terminated pod the node's setting replaces the default in both directions: a default of
  // true with a setting of false gives false.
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
    UNICORV_V(10)("Skipping processing of pod {}/{}: it has no volumes.", Quote(ns), Quote(name));
    return;
  }
  const std::string& node = pod->Spec.NodeName;
  if (node.empty()) {
    UNICORV_V(10)("Skipping processing of pod {}/{}: it is not scheduled to a node.", Quote(ns), Quote(name));
    return;
  }
  // Pods on nodes absent from the desired state are left out before any claim lookup is made.
  if (!dsw.NodeExists(node)) {
    UNICORV_V(10)("Skipping processing of pod {}/{}: it is scheduled to node {} which is not managed by the controller.",
                  Quote(ns), Quote(name), Quote(node));
    return;
  }
  // AddPod and DeletePod must be given the same key, or a removal would not find what was added.
  const std::string pod_name = UniquePodName(*pod);
  for (const auto& v : pod->Spec.Volumes) {
    auto spec = CreateVolumeSpec(v, ns, claims, volumes);
    // An unresolved volume is skipped on its own; the pod's other volumes are still processed.
    if (!spec.ok()) {
      UNICORV_V(10)("Error processing volume {} for pod {}/{}: {}", Quote(v.Name), Quote(ns), Quote(name),
                    spec.status().message());
      continue;
    }
    auto plugin = plugins.FindAttachablePluginBySpec(**spec);
    // A lookup error and a null plugin are handled alike, as a volume that needs no attaching.
    if (!plugin.ok() || !*plugin) {
      UNICORV_V(10)("Skipping volume {} for pod {}/{}: it does not implement attacher interface. err={}", Quote(v.Name),
                    Quote(ns), Quote(name), plugin.ok() ? "<nil>" : plugin.status().message());
      continue;
    }
    if (add) {
      if (auto st = dsw.AddPod(pod_name, pod, *spec, node); !st.ok()) {
        UNICORV_V(10)("Failed to add volume {} for pod {}/{} to desiredStateOfWorld. {}", Quote(v.Name), Quote(ns),
                      Quote(name), st.status().message());
      }
      continue;
    }
    // Removal goes by unique volume name, which the plugin derives from the spec, so the volume
    // must be resolved for removal as well as for adding.
    auto unique = pkg::volume::GetUniqueVolumeNameFromSpec(**plugin, **spec);
    if (!unique.ok()) {
      UNICORV_V(10)("Failed to delete volume {} for pod {}/{} from desiredStateOfWorld. "
                    "GetUniqueVolumeNameFromSpec failed with {}",
                    Quote(v.Name), Quote(ns), Quote(name), unique.status().message());
      continue;
    }
    dsw.DeletePod(pod_name, *unique, node);
  }
}

}  // namespace unicorv::pkg::controller::volume::attachdetach::util
