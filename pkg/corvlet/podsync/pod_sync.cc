/*
 * Takes one pod from the runtime's last known state towards what its spec asks for. Sync generates
 * the API status and stores it first, so a pod that is then refused, killed or held up already has
 * its state reported. The network, cgroup, directory and volume steps follow, and the runtime's
 * own sync comes after them. Kills go through KillPod to KillRunningPod, which also refreshes the
 * QoS cgroups. Between syncs the reason cache carries start failures into the next status, and the
 * status store carries the scheduled condition.
 */
#include "pkg/corvlet/podsync/pod_sync.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/corvlet/container/helpers.h"
#include "pkg/corvlet/lifecycle/privilege.h"
#include "pkg/corvlet/metrics/metrics.h"
#include "pkg/corvlet/runopts/runopts.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet::podsync {
namespace {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace bandwidth = ::unicorv::pkg::util::bandwidth;

bool Terminated(const v1::PodStatus& s) { return s.Phase == api::kPodFailed || s.Phase == api::kPodSucceeded; }

// When a source first saw the pod; none when not recorded or unreadable.
std::optional<metav1::Time> FirstSeen(const v1::Pod& pod) {
  auto it = pod.ObjectMeta.Annotations.find(types::kConfigFirstSeenAnnotationKey);
  if (it == pod.ObjectMeta.Annotations.end()) return std::nullopt;
  metav1::Time t = types::ConvertToTimestamp(it->second).Get();
  // Text that does not parse arrives here as the zero time; passing it on would feed the latency
  // metrics a span counted from that zero.
  if (t.IsZero()) return std::nullopt;
  return t;
}

}  // namespace

base::Status PodSyncer::KillPod(const v1::Pod& pod, const container::PodStatus& status, std::optional<int64_t> grace) {
  container::Pod running = container::ConvertPodStatusToRunningPod(d_.runtime->Type(), status);
  // A status of a pod that never ran can lack its identity, so the gaps are filled from the API
  // pod; the runtime would otherwise be asked to kill a pod without ID or name.
  if (running.ID.empty()) running.ID = pod.ObjectMeta.UID;
  if (running.Name.empty()) running.Name = pod.ObjectMeta.Name;
  if (running.Namespace.empty()) running.Namespace = pod.ObjectMeta.Namespace;
  return KillRunningPod(&pod, running, grace);
}

base::Status PodSyncer::KillRunningPod(const v1::Pod* pod, const container::Pod& running, std::optional<int64_t> grace) {
  base::Status s = d_.runtime->KillPod(pod, running, grace);
  // A failed kill returns before the QoS update, since the pod may still be using its share.
  if (!s.ok()) return s;
  if (d_.cgroups) {
    base::Status q = d_.cgroups->UpdateQOSCgroups();
    if (!q.ok()) {
      // Logged and not returned: the pod is already killed, and an error here would make callers
      // treat the kill as failed.
      UNICORV_V(2)("Failed to update QoS cgroups while killing pod: {}", q.message());
    }
  }
  return base::OkStatus();
}

// The pod records are the sources' and are not written here, so the
// condition the agent reports a pod scheduled by is kept in what it last
// reported; a pod no scheduler placed (a static pod) gets it on its first
// status, stamped then.
v1::PodStatus PodSyncer::StatusRecord(const v1::Pod& pod) const {
  v1::PodStatus record = pod.Status;
  // A condition already in the pod's own record wins over the one last reported.
  if (api::helper::GetPodCondition(&record, api::kPodScheduled).second != nullptr) return record;
  std::optional<v1::PodStatus> held = d_.statuses->GetPodStatus(pod.ObjectMeta.UID);
  // The pointer leads into held, so held has to stay in scope until the condition is copied below.
  const v1::PodCondition* kept = held ? api::helper::GetPodCondition(&*held, api::kPodScheduled).second : nullptr;
  if (kept) {
    record.Conditions.push_back(*kept);
  } else {
    api::helper::UpdatePodCondition(&record, v1::PodCondition{.Type = api::kPodScheduled, .Status = "True"},
                                    metav1::Now());
  }
  return record;
}

// Asks the runtime directly and stores nothing; a runtime error is returned before any status is
// generated.
base::Result<v1::PodStatus> PodSyncer::RuntimeAPIStatus(const v1::Pod& pod) const {
  UNICORV_ASSIGN_OR_RETURN(container::PodStatusPtr s,
                           d_.runtime->GetPodStatus(pod.ObjectMeta.UID, pod.ObjectMeta.Name, pod.ObjectMeta.Namespace));
  // A copy: the generation sorts the container statuses in place.
  container::PodStatus runtime_status = *s;
  v1::PodStatus record = StatusRecord(pod);
  return podstatus::GenerateAPIPodStatus(pod, record, runtime_status, *d_.reasons, d_.status_inputs);
}

// The soft handlers first (a refusal keeps the pod's place), then the
// node's privilege settings.
lifecycle::PodAdmitResult PodSyncer::CanRun(const v1::Pod& pod) {
  if (d_.sources) {
    lifecycle::PodAdmitResult r = d_.sources->SoftAdmit(pod);
    // The soft refusal is passed on unchanged, so its own reason and message end up in the pod's
    // status.
    if (!r.Admit) return r;
  }
  base::Status allowed = lifecycle::CanRunPod(pod, d_.allowed);
  if (!allowed.ok()) return {.Reason = "Forbidden", .Message = allowed.message()};
  return {.Admit = true};
}

base::Status PodSyncer::Sync(const podworkers::SyncPodOptions& o) {
  const v1::Pod& pod = *o.Pod;
  // Copied because the address is written into it below. Without a status from the worker, just
  // the UID is known and the pod looks as if nothing ever ran.
  container::PodStatus runtime_status = o.PodStatus ? *o.PodStatus : container::PodStatus{.ID = pod.ObjectMeta.UID};
  // A kill request is settled here, before admission, network or volumes are looked at, so none of
  // them can hold it up.
  if (o.UpdateType == types::SyncPodType::Kill) {
    if (!o.KillOptions || !o.KillOptions->PodStatusFunc)
      return base::InvalidArgument("kill pod options are required if update type is kill");
    // Set before the kill, so the caller's status stands even when the kill fails.
    d_.statuses->SetPodStatus(pod, o.KillOptions->PodStatusFunc(pod, runtime_status));
    base::Status s = KillPod(pod, runtime_status, o.KillOptions->PodTerminationGracePeriodSecondsOverride);
    if (!s.ok()) base::LogError("{}", s.message());
    return s;
  }
  std::optional<metav1::Time> first_seen = FirstSeen(pod);
  if (o.UpdateType == types::SyncPodType::Create) {
    if (first_seen) {
      metrics::Get().PodWorkerStartLatency->Observe(metrics::SinceInMicroseconds(*first_seen));
    } else {
      UNICORV_V(3)("First seen time not recorded for pod {}", base::strings::Quote(pod.ObjectMeta.UID));
    }
  }
  v1::PodStatus record = StatusRecord(pod);
  v1::PodStatus api_status = podstatus::GenerateAPIPodStatus(pod, record, runtime_status, *d_.reasons, d_.status_inputs);
  // From here on the runtime gets the same address that the API status reports.
  runtime_status.IP = api_status.PodIP;
  if (first_seen) {
    std::optional<v1::PodStatus> before = d_.statuses->GetPodStatus(pod.ObjectMeta.UID);
    // Read before the new status is stored below, which would replace the old phase. The latency
    // is observed for the first status at all, or for a step from Pending to Running; Running to
    // Running adds nothing.
    if (!before || (before->Phase == api::kPodPending && api_status.Phase == api::kPodRunning)) {
      metrics::Get().PodStartLatency->Observe(metrics::SinceInMicroseconds(*first_seen));
    }
  }

  lifecycle::PodAdmitResult run = CanRun(pod);
  if (!run.Admit) {
    api_status.Reason = run.Reason;
    api_status.Message = run.Message;
    // Only waiting containers are marked; one that is running or has exited keeps its state in the
    // report.
    for (auto* list : {&api_status.InitContainerStatuses, &api_status.ContainerStatuses})
      for (auto& c : *list)
        if (c.State.Waiting) c.State.Waiting->Reason = "Blocked";
  }
  d_.statuses->SetPodStatus(pod, api_status);
  // Refused, deleted and failed pods share one kill with no grace override. After a kill that
  // worked, only the refusal is still an error; for the other two, being killed is the wanted end.
  if (!run.Admit || pod.ObjectMeta.DeletionTimestamp || api_status.Phase == api::kPodFailed) {
    base::Status k = KillPod(pod, runtime_status, std::nullopt);
    if (!k.ok()) {
      base::Status err(k.code(), fmt::format("error killing pod: {}", k.message()));
      base::LogError("{}", err.message());
      return err;
    }
    if (!run.Admit) return base::PermissionDenied(fmt::format("pod cannot be run: {}", run.Message));
    return base::OkStatus();
  }
  // Pods on the host's network do not depend on the pod network, so they start even while it is
  // down.
  if (d_.runtime_view && !pod.Spec.HostNetwork) {
    auto errs = d_.runtime_view->NetworkErrors();
    if (!errs.empty()) return base::Unavailable(fmt::format("network is not ready: [{}]", fmt::join(errs, " ")));
  }
  if (d_.cgroups && !Terminated(api_status)) {
    auto pcm = d_.cgroups->NewPodContainerManager();
    bool first_sync = true;
    // A running container proves an earlier sync started the pod, so a missing cgroup then means
    // it runs outside one.
    for (const auto& c : api_status.ContainerStatuses)
      if (c.State.Running) first_sync = false;
    bool killed = false;
    if (!pcm->Exists(pod) && !first_sync) killed = KillPod(pod, runtime_status, std::nullopt).ok();
    // A killed pod that never restarts needs no cgroup. If that kill failed, killed stays false
    // and the cgroup is still made, even with "Never". Existence is asked again because the kill
    // came in between.
    if (!(killed && pod.Spec.RestartPolicy == "Never") && !pcm->Exists(pod)) {
      base::Status q = d_.cgroups->UpdateQOSCgroups();
      if (!q.ok()) {
        UNICORV_V(2)("Failed to update QoS cgroups while syncing pod: {}", q.message());
      }
      // Unlike the QoS update above, a failure here ends the sync, so no container starts outside
      // the pod's cgroup.
      base::Status e = pcm->EnsureExists(pod);
      if (!e.ok())
        return base::Status(e.code(), fmt::format("failed to ensure that the pod: {} cgroups exist and are correctly applied: {}",
                                                  pod.ObjectMeta.UID, e.message()));
    }
  }
  // A static pod's mirror pod is kept in step where the pod is dispatched,
  // on the loop's thread, not here.
  base::Status dirs = runopts::MakePodDataDirs(*d_.layout, pod.ObjectMeta.UID);
  if (!dirs.ok()) {
    base::LogError("Unable to make pod data directories for pod {}: {}", base::strings::Quote(util::format::Pod(pod)),
                   dirs.message());
    return dirs;
  }
  if (d_.volumes) {
    // Waits before the runtime's sync, so that no container starts without its volumes.
    base::Status v = d_.volumes->WaitForAttachAndMount(pod);
    if (!v.ok()) {
      // The pod's text quoted with escapes, as the API shows it back.
      std::string named = base::strings::Quote(util::format::Pod(pod));
      PodEvent(pod, "Warning", "FailedMount", fmt::format("Unable to mount volumes for pod {}: {}", named, v.message()));
      base::LogError("Unable to mount volumes for pod {}: {}; skipping pod", named, v.message());
      return v;
    }
  }
  std::vector<v1::Secret> secrets = d_.sources ? d_.sources->PullSecrets(pod) : std::vector<v1::Secret>{};
  container::PodSyncResult result = d_.runtime->SyncPod(pod, api_status, runtime_status, secrets, *d_.backoff);
  // Recorded before the error return below; otherwise the next status could not name why a
  // container failed to start.
  d_.reasons->Update(pod.ObjectMeta.UID, result);
  // Also ahead of the error return: when one container started and another failed, the started one
  // is still reported.
  if (StartedAContainer(result)) ReportStarted(pod);
  UNICORV_RETURN_IF_ERROR(result.Error());
  // The status passed is the one from before the runtime's sync, so a pod whose address was not
  // known then gets no rule in this pass.
  return ShapeBandwidth(pod, api_status);
}

void PodSyncer::PodEvent(const v1::Pod& pod, const std::string& type, const std::string& reason,
                         const std::string& message) {
  if (d_.recorder) d_.recorder->Event(machinery::runtime::Object::From(pod), type, reason, message);
}

// The pod's bandwidth limits, when the agent shapes: a malformed limit
// fails the sync; a failed rule is only logged (the next sync tries again).
base::Status PodSyncer::ShapeBandwidth(const v1::Pod& pod, const v1::PodStatus& api_status) {
  if (!d_.runtime_view || !d_.runtime_view->ShapingEnabled()) return base::OkStatus();
  UNICORV_ASSIGN_OR_RETURN(auto bw, bandwidth::ExtractPodBandwidthResources(&pod.ObjectMeta.Annotations));
  if (!bw.ingress && !bw.egress) return base::OkStatus();
  if (pod.Spec.HostNetwork) {
    PodEvent(pod, "Warning", "HostNetworkNotSupported",
             "Bandwidth shaping is not currently supported on the host network");
  } else if (!d_.shaper) {
    PodEvent(pod, "Warning", "NilShaper", "Pod requests bandwidth shaping, but the shaper is undefined");
  } else if (!api_status.PodIP.empty()) {
    if (auto st = d_.shaper->ReconcileCIDR(fmt::format("{}/32", api_status.PodIP), bw.egress, bw.ingress); !st.ok()) {
      base::LogError("Failed to shape the bandwidth of pod {}: {}", base::strings::Quote(util::format::Pod(pod)),
                     st.message());
    }
  }
  return base::OkStatus();
}

bool PodSyncer::StartedAContainer(const container::PodSyncResult& result) {
  for (const auto& r : result.SyncResults) {
    // A start that was tried and failed does not count, so it causes no relist.
    if (r->Action == container::kStartContainer && r->Error.ok()) return true;
  }
  return false;
}

// The status the pod has now that a container runs, reported at once rather
// than after the next periodic relist. The status cache learns it first (the
// relist asked for here), so what else reads the cache, such as the check
// that nothing of a deleted pod runs, never lags behind the API.
void PodSyncer::ReportStarted(const v1::Pod& pod) {
  if (!d_.runtime_view) return;
  std::optional<container::PodStatus> now = d_.runtime_view->RelistedStatus(pod.ObjectMeta.UID);
  if (!now) {
    UNICORV_V(4)("No relisted status for pod {} after its start", base::strings::Quote(util::format::Pod(pod)));
    return;
  }
  // Read anew from the store, which by now holds the status this sync set, so the scheduled
  // condition keeps its time.
  v1::PodStatus record = StatusRecord(pod);
  d_.statuses->SetPodStatus(pod, podstatus::GenerateAPIPodStatus(pod, record, *now, *d_.reasons, d_.status_inputs));
}

}  // namespace unicorv::pkg::corvlet::podsync
