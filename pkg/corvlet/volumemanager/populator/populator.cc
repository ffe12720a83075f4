/*
 * Brings the table of wanted volumes in line with the pod list, one pass at a time. A pass first
 * resolves the volumes of pods not yet in processed_ into specs and adds them, going from claim to
 * bound volume to spec where a claim is named. It then looks for table entries whose pod is gone
 * or terminated and drops those without running containers. processed_ ties the two halves
 * together: a mark there keeps a pod from being resolved again, and both removal and ReprocessPod
 * erase it.
 */
#include "pkg/corvlet/volumemanager/populator/populator.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "machinery/apis/meta/v1/time.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::corvlet::volumemanager::populator {

using base::strings::Quote;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace volume = ::unicorv::pkg::volume;

namespace {
std::string PodText(const v1::Pod& pod) {
  return fmt::format("{}_{}({})", pod.ObjectMeta.Name, pod.ObjectMeta.Namespace, pod.ObjectMeta.UID);
}

}  // namespace

DesiredStateOfWorldPopulator::DesiredStateOfWorldPopulator(Deps deps, cache::DesiredStateOfWorld* dsw)
    : d_(std::move(deps)), dsw_(dsw) {}

const base::clock::PassiveClock& DesiredStateOfWorldPopulator::Clock() const {
  return d_.clock ? *d_.clock : base::clock::RealClock::Get();
}

// Only the mark goes; the pod's entries stay in the desired state meanwhile, and the next pass
// refreshes them through AddPodToVolume.
void DesiredStateOfWorldPopulator::ReprocessPod(const oe::UniquePodName& pod) { DeleteProcessedPod(pod); }

void DesiredStateOfWorldPopulator::Run(std::function<bool()> sources_ready, std::stop_token stop) {
  // The readiness is sampled before the pass: the pass that ends this
  // phase has seen every pod of every source.
  while (Sleep(stop)) {
    bool ready = sources_ready && sources_ready();
    Pass();
    if (ready) break;
  }
  // A stop before the sources are ready leaves the flag unset: the
  // reconciler must not rebuild from disk against a partial desired state.
  if (stop.stop_requested()) return;
  has_added_pods_.store(true);
  do {
    Pass();
  } while (Sleep(stop));
}

bool DesiredStateOfWorldPopulator::Sleep(std::stop_token stop) {
  return d_.wake ? d_.wake->SleepFor(stop, d_.loop_sleep) : base::SleepFor(stop, d_.loop_sleep);
}

void DesiredStateOfWorldPopulator::Pass() {
  FindAndAddNewPods();
  // The window opens only when the runtime was really asked, so passes that find nothing to remove
  // do not delay a later removal. With 2000 ms, a scan 1999 ms after the listing is skipped and
  // one at 2000 ms runs.
  if (last_listing_ && Clock().Since(*last_listing_) < d_.get_pod_status_retry) {
    const auto until = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           (*last_listing_ + d_.get_pod_status_retry).time_since_epoch())
                           .count();
    UNICORV_V(5)("Skipping findAndRemoveDeletedPods(). Not permitted until {} (getPodStatusRetryDuration {}).",
                 metav1::Time::Unix(0, until).String(),
                 metav1::Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(d_.get_pod_status_retry).count()}
                     .String());
    return;
  }
  FindAndRemoveDeletedPods();
}

bool DesiredStateOfWorldPopulator::IsPodTerminated(const v1::Pod& pod) const {
  // The status look-up wins over the status inside the pod object, which serves only when there is
  // no look-up or it knows nothing of the UID.
  std::optional<v1::PodStatus> status = d_.get_pod_status ? d_.get_pod_status(pod.ObjectMeta.UID) : std::nullopt;
  return volume::util::IsPodTerminated(pod, status ? *status : pod.Status);
}

void DesiredStateOfWorldPopulator::FindAndAddNewPods() {
  for (const auto& pod : d_.get_pods()) {
    // Terminated pods must be skipped here as well as removed below; otherwise each removal would
    // be undone by the next pass.
    if (pod && !IsPodTerminated(*pod)) ProcessPodVolumes(pod);
  }
}

void DesiredStateOfWorldPopulator::ProcessPodVolumes(const std::shared_ptr<v1::Pod>& pod) {
  // Keyed by UID, so a pod deleted and created again under the same name counts as a new pod.
  const oe::UniquePodName name = pod->ObjectMeta.UID;
  if (PodPreviouslyProcessed(name)) return;
  for (const auto& v : pod->Spec.Volumes) {
    auto spec = CreateVolumeSpec(v, pod->ObjectMeta.Namespace);
    if (!spec.ok()) {
      base::LogError("Error processing volume {} for pod {}: {}", Quote(v.Name), Quote(PodText(*pod)),
                     spec.status().message());
      // One volume that can't be resolved doesn't hold back the pod's others.
      continue;
    }
    auto added = dsw_->AddPodToVolume(name, pod, spec->spec, v.Name, spec->gid);
    if (!added.ok()) {
      base::LogError("Failed to add volume {} (specName: {}) for pod {} to desiredStateOfWorld. err={}", Quote(v.Name),
                     Quote(spec->spec->Name()), Quote(name), added.status().message());
    } else {
      UNICORV_V(10)("Added volume {} (volSpec={}) for pod {} to desired state.", Quote(v.Name),
                    Quote(spec->spec->Name()), Quote(name));
    }
  }
  // The mark is set even if some volumes failed: those are not tried again until ReprocessPod or a
  // removal erases it. This keeps an unbound claim from costing an API read every 100 ms.
  MarkPodProcessed(name);
  if (d_.added && !pod->Spec.Volumes.empty()) d_.added();
}

bool DesiredStateOfWorldPopulator::PodPreviouslyProcessed(const oe::UniquePodName& pod) const {
  // The lock is needed because ReprocessPod may erase marks from another thread while a pass runs.
  base::ReaderLock lock(processed_mu_);
  return processed_.count(pod) > 0;
}

void DesiredStateOfWorldPopulator::MarkPodProcessed(const oe::UniquePodName& pod) {
  base::WriterLock lock(processed_mu_);
  // Only the key's presence is ever read; the value carries nothing.
  processed_[pod] = true;
}

void DesiredStateOfWorldPopulator::DeleteProcessedPod(const oe::UniquePodName& pod) {
  base::WriterLock lock(processed_mu_);
  processed_.erase(pod);
}

base::Result<DesiredStateOfWorldPopulator::CreatedSpec> DesiredStateOfWorldPopulator::CreateVolumeSpec(
    const v1::Volume& v, const std::string& ns) const {
  const auto& claim = v.VolumeSource.PersistentVolumeClaim;
  if (!claim) {
    // A copy of its own: the pod manager's entry is never shared.
    return CreatedSpec{std::make_shared<const volume::Spec>(volume::NewSpecFromVolume(v)), ""};
  }
  UNICORV_V(10)("Found PVC, ClaimName: {}/{}", Quote(ns), Quote(claim->ClaimName));
  // Puts the claim's name in front of the cause and keeps the status code, so callers can still
  // tell a missing claim from an unbound one.
  auto wrap = [&](const base::Status& st) {
    return base::Status(st.code(), fmt::format("error processing PVC {}/{}: {}", Quote(ns), Quote(claim->ClaimName),
                                               st.message()));
  };
  if (!d_.get_claim || !d_.get_volume) return wrap(base::Unavailable("no API client"));
  auto bound = GetPVCExtractPV(ns, claim->ClaimName);
  if (!bound.ok()) return wrap(bound.status());
  UNICORV_V(10)("Found bound PV for PVC (ClaimName {}/{} pvcUID {}): pvName={}", Quote(ns), Quote(claim->ClaimName),
                bound->claim_uid, Quote(bound->volume_name));
  // Read-only comes from the pod's reference to the claim, so two pods can use one claim with
  // different settings.
  auto created = GetPVSpec(bound->volume_name, claim->ReadOnly, bound->claim_uid);
  if (!created.ok()) return wrap(created.status());
  UNICORV_V(10)("Extracted volumeSpec ({}) from bound PV (pvName {}) and PVC (ClaimName {}/{} pvcUID {})",
                created->spec->Name(), Quote(bound->volume_name), Quote(ns), Quote(claim->ClaimName),
                bound->claim_uid);
  return created;
}

base::Result<DesiredStateOfWorldPopulator::BoundClaim> DesiredStateOfWorldPopulator::GetPVCExtractPV(
    const std::string& ns, const std::string& claim_name) const {
  auto pvc = d_.get_claim(ns, claim_name);
  if (!pvc.ok()) {
    return base::Status(pvc.status().code(), fmt::format("failed to fetch PVC {}/{} from API server. err={}", ns,
                                                         claim_name, pvc.status().message()));
  }
  // Both conditions are needed: the volume name is the key for the next look-up, and a name alone
  // doesn't show that binding has finished. A freshly created claim with an empty phase fails
  // here.
  if (pvc->Status.Phase != "Bound" || pvc->Spec.VolumeName.empty()) {
    return base::FailedPrecondition(fmt::format("PVC {}/{} has non-bound phase ({}) or empty pvc.Spec.VolumeName ({})",
                                                ns, claim_name, Quote(pvc->Status.Phase),
                                                Quote(pvc->Spec.VolumeName)));
  }
  return BoundClaim{pvc->Spec.VolumeName, pvc->ObjectMeta.UID};
}

base::Result<DesiredStateOfWorldPopulator::CreatedSpec> DesiredStateOfWorldPopulator::GetPVSpec(
    const std::string& pv_name, bool read_only, const std::string& claim_uid) const {
  auto pv = d_.get_volume(pv_name);
  if (!pv.ok()) {
    return base::Status(pv.status().code(), fmt::format("failed to fetch PV {} from API server. err={}",
                                                        Quote(pv_name), pv.status().message()));
  }
  if (!pv->Spec.ClaimRef) {
    return base::FailedPrecondition(fmt::format(
        "found PV object {} but it has a nil pv.Spec.ClaimRef indicating it is not yet bound to the claim",
        Quote(pv_name)));
  }
  // Binding has to hold from both sides. Names are not enough: a claim deleted and created again
  // under its old name has a new UID, while the volume may still refer to the old one.
  if (pv->Spec.ClaimRef->UID != claim_uid) {
    return base::FailedPrecondition(
        fmt::format("found PV object {} but its pv.Spec.ClaimRef.UID ({}) does not point to claim.UID ({})",
                    Quote(pv_name), Quote(pv->Spec.ClaimRef->UID), Quote(claim_uid)));
  }
  std::string gid;
  // Has to be read before pv is moved into the shared object below. Without the annotation the
  // group id stays empty.
  if (auto it = pv->ObjectMeta.Annotations.find(kVolumeGidAnnotationKey); it != pv->ObjectMeta.Annotations.end()) {
    gid = it->second;
  }
  return CreatedSpec{std::make_shared<const volume::Spec>(volume::NewSpecFromPersistentVolume(
                         std::make_shared<const v1::PersistentVolume>(std::move(*pv)), read_only)),
                     gid};
}

// Goes through the table entry by entry, one for each pod and volume, and asks the runtime only
// once an entry turns up whose pod is gone or terminated. The listing is then reused for the rest
// of the scan.
void DesiredStateOfWorldPopulator::FindAndRemoveDeletedPods() {
  // Unset means not listed yet, which differs from a listing that came back empty: the latter lets
  // entries be removed.
  std::optional<std::vector<RunningPod>> running;
  bool listing_failed = false;
  // The loop runs over a copy, so deleting from the table inside it is fine.
  for (const auto& v : dsw_->GetVolumesToMount()) {
    if (auto pod = d_.get_pod_by_uid(v.PodName)) {
      // A pod the manager still knows keeps its volumes while it is active, or after it terminates
      // if the keep setting is on.
      if (!IsPodTerminated(*pod) || d_.keep_terminated_pod_volumes) continue;
    }
    if (!running) {
      // One listing per scan; a failure waits out the retry window, so an
      // engine that is down is not asked again for every entry every pass.
      if (listing_failed) continue;
      // Stamped before the call, so that a failed listing opens the retry window too.
      last_listing_ = Clock().Now();
      // Without a runtime listing function no pod counts as running, and candidates are removed at
      // once.
      auto pods = d_.running_pods ? d_.running_pods() : base::Result<std::vector<RunningPod>>(std::vector<RunningPod>{});
      if (!pods.ok()) {
        base::LogError("corvContainerRuntime.findAndRemoveDeletedPods returned error {}.", pods.status().message());
        listing_failed = true;
        continue;
      }
      running = std::move(*pods);
    }
    // A pod absent from the listing and one listed with 0 containers are treated alike: neither
    // holds its volumes. A count of 1 or more keeps the entry for a later scan.
    bool still_running = false;
    for (const auto& r : *running) {
      if (r.ID != v.PodName) continue;
      still_running = r.Containers > 0;
      break;
    }
    if (still_running) {
      UNICORV_V(5)(
          "Pod {} has been removed from pod manager. However, it still has one or more containers in the non-exited "
          "state. Therefore, it will not be removed from volume manager.",
          Quote(v.Pod ? PodText(*v.Pod) : v.PodName));
      continue;
    }
    UNICORV_V(5)("{}", v.GenerateMsgDetailed("Removing volume from desired state", ""));
    dsw_->DeletePodFromVolume(v.PodName, v.VolumeName);
    // Forgetting the pod lets it be added again should it come back active under the same UID. A
    // pod with several volumes gets here once for each, and the repeated erase does nothing.
    DeleteProcessedPod(v.PodName);
  }
}

}  // namespace unicorv::pkg::corvlet::volumemanager::populator
