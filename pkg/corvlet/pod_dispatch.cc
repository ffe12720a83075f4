// The pod runtime's hand-over of pod work: terminated pods get no worker (a
// deleted one has its status terminated so the API server can finish the
// deletion), the others an update with the completion callback that times
// failed syncs; and the status-only reconcile, which removes an evicted
// pod's dead containers without any worker.
#include "pkg/corvlet/pod_dispatch.h"

#include "base/clock/clock.h"
#include "base/log.h"
#include "pkg/corvlet/metrics/metrics.h"
#include "pkg/corvlet/pod_runtime.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet {

bool PodIsTerminated(const v1::Pod& pod, const std::optional<v1::PodStatus>& cached) {
  const v1::PodStatus& s = cached ? *cached : pod.Status;
  if (s.Phase == "Failed" || s.Phase == "Succeeded") return true;
  if (!pod.ObjectMeta.DeletionTimestamp) return false;
  for (const auto& c : s.ContainerStatuses) {
    // Neither waiting nor terminated counts as running.
    if (!c.State.Waiting && !c.State.Terminated) return false;
  }
  return true;
}

void PodRuntime::SyncPod(const pod::PodPtr& p, types::SyncPodType type, std::chrono::steady_clock::time_point start) {
  std::optional<v1::PodStatus> cached = d_.Statuses ? d_.Statuses->GetPodStatus(p->ObjectMeta.UID) : std::nullopt;
  if (PodIsTerminated(*p, cached)) {
    if (p->ObjectMeta.DeletionTimestamp && d_.TerminatePod) d_.TerminatePod(*p);
    return;
  }
  podworkers::UpdatePodOptions u;
  u.Pod = p;
  u.MirrorPod = d_.Pods->GetMirrorPodByPod(*p);
  u.UpdateType = type;
  u.OnCompleteFunc = [type, start](const base::Status& err) {
    if (err.ok()) return;
    metrics::Get().PodWorkerLatency->With({types::SyncPodTypeString(static_cast<int>(type))})->Observe(metrics::SinceInMicroseconds(start));
  };
  if (type == types::SyncPodType::Create) {
    probes_->AddPod(*p);
    metrics::Get().ContainersPerPodCount->Observe(static_cast<double>(p->Spec.Containers.size()));
  }
  workers_->UpdatePod(std::move(u));
}

void PodRuntime::BuildSyncHandlers(podsync::Deps& sd) {
  if (!d_.Recorder || !d_.Statuses) return;
  status::StatusStore* statuses = d_.Statuses;
  auto h = lifecycle::ActiveDeadlineHandler::New([statuses](const std::string& uid) { return statuses->GetPodStatus(uid); },
                                                 d_.Recorder, &base::clock::RealClock::Get());
  if (!h.ok()) {
    base::LogError("Failed to make the active deadline handler: {}", h.status().message());
    return;
  }
  deadline_ = *h;
  sd.status_inputs.sync_handlers.push_back([h = deadline_](const v1::Pod& pod) {
    lifecycle::ShouldEvictResponse r = h->ShouldEvict(pod);
    return podstatus::EvictAnswer{r.Evict, r.Reason, r.Message};
  });
}

std::vector<pod::PodPtr> PodRuntime::PodsToSync() {
  std::vector<std::string> due = queue_->GetWork();
  std::set<std::string> uids(due.begin(), due.end());
  std::vector<pod::PodPtr> out;
  for (const auto& p : d_.Pods->GetPods()) {
    if (pod::IsMirrorPod(*p)) continue;
    if (uids.contains(p->ObjectMeta.UID) || (deadline_ && deadline_->ShouldSync(*p))) out.push_back(p);
  }
  return out;
}

void PodRuntime::LivenessLoop(std::stop_token stop) {
  while (auto u = liveness_->NextUpdate(stop)) {
    if (u->Result == prober::results::Result::kSuccess) continue;
    pod::PodPtr p = d_.Pods->GetPodByUID(u->PodUID);
    if (!p || pod::IsMirrorPod(*p)) {
      UNICORV_V(4)("SyncLoop (container unhealthy): ignore irrelevant update: {}", u->ContainerID.String());
      continue;
    }
    if (!RuntimeHealthy()) {
      UNICORV_V(4)("SyncLoop (container unhealthy, held): \"{}\"", util::format::Pod(*p));
      held_.HoldSync(p->ObjectMeta.UID);
      continue;
    }
    UNICORV_V(1)("SyncLoop (container unhealthy): \"{}\"", util::format::Pod(*p));
    SyncPod(p, types::SyncPodType::Sync);
  }
}

// A pod gone meanwhile, or now a mirror pod, is not synced.
void PodRuntime::ReleaseHeld() {
  podworkers::HeldWork::Work w = held_.Take();
  for (const auto& uid : w.syncs) {
    pod::PodPtr p = d_.Pods->GetPodByUID(uid);
    if (p && !pod::IsMirrorPod(*p)) SyncPod(p, types::SyncPodType::Sync);
  }
  for (const auto& [uid, container_id] : w.cleanups) CleanUpContainersInPod(uid, container_id);
}

void PodRuntime::ReconcilePod(const v1::Pod& pod) {
  if (pod.Status.Phase != "Failed" || pod.Status.Reason != "Evicted") return;
  container::CachedStatus c = cache_->Get(pod.ObjectMeta.UID);
  if (!c.Error.ok() || !c.Status) return;
  deletor_->DeleteContainersInPod("", *c.Status, true);
}

}  // namespace unicorv::pkg::corvlet
