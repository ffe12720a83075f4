// The pod runtime's hand-over of pod work: terminated pods get no worker (a
// deleted one has its status terminated so the API server can finish the
// deletion), the others an update with the completion callback that times
// failed syncs; and the status-only reconcile, which removes an evicted
// pod's dead containers without any worker.
#include "pkg/corvlet/pod_dispatch.h"

#include "base/clock/clock.h"
#include "base/log.h"
#include "pkg/corvlet/metrics/metrics.h"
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

void PodDispatch::SyncPod(const pod::PodPtr& p, types::SyncPodType type, std::chrono::steady_clock::time_point start) {
  std::optional<v1::PodStatus> cached = d_.runtime->Statuses ? d_.runtime->Statuses->GetPodStatus(p->ObjectMeta.UID) : std::nullopt;
  if (PodIsTerminated(*p, cached)) {
    if (p->ObjectMeta.DeletionTimestamp && d_.runtime->TerminatePod) d_.runtime->TerminatePod(*p);
    return;
  }
  podworkers::UpdatePodOptions u;
  u.Pod = p;
  u.MirrorPod = d_.runtime->Pods->GetMirrorPodByPod(*p);
  u.UpdateType = type;
  u.OnCompleteFunc = [type, start](const base::Status& err) {
    // An update never synced (its worker forgotten, the workers stopped)
    // took no sync time.
    if (err.ok() || base::Is(err, podworkers::kErrNotSynced)) return;
    metrics::Get().PodWorkerLatency->With({types::SyncPodTypeString(static_cast<int>(type))})->Observe(metrics::SinceInMicroseconds(start));
  };
  if (type == types::SyncPodType::Create) {
    d_.probes->AddPod(*p);
    metrics::Get().ContainersPerPodCount->Observe(static_cast<double>(p->Spec.Containers.size()));
  }
  d_.workers->UpdatePod(std::move(u));
}

void PodDispatch::ReconcilePod(const v1::Pod& pod) {
  if (pod.Status.Phase != "Failed" || pod.Status.Reason != "Evicted") return;
  container::CachedStatus c = d_.cache->Get(pod.ObjectMeta.UID);
  if (!c.Error.ok() || !c.Status) return;
  d_.deletor->DeleteContainersInPod("", *c.Status, true);
}

}  // namespace unicorv::pkg::corvlet
