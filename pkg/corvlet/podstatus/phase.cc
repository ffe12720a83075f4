/*
 * Turns the runtime's view of a pod's containers into the API pod status. GenerateAPIPodStatus
 * first lets the sync handlers evict the pod, then converts container statuses, derives the phase
 * from them, and adds conditions and addresses. The conversion starts from placeholder entries,
 * overlays what the runtime reports, and finally overlays start errors held in ReasonCache. That
 * cache is filled from sync results through Update and guards its entries with a mutex. The phase
 * depends on the converted statuses, so conversion has to come first.
 */
#include "pkg/corvlet/podstatus/phase.h"

#include <map>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/corvlet/container/helpers.h"
#include "pkg/corvlet/status/generate.h"
#include "pkg/corvlet/types/types.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet::podstatus {
namespace {

// An unset time maps to an empty API time instead of being encoded as a real instant. Otherwise
// the nanosecond count is split in two: 1,500,000,000 ns becomes second 1 plus 500,000,000 ns.
metav1::Time ToMeta(container::Time t) {
  if (t == container::Time{}) return {};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return metav1::Time::Unix(ns / 1'000'000'000, ns % 1'000'000'000);
}

std::string Key(const std::string& uid, const std::string& name) { return uid + "_" + name; }

// The result points into the given vector, so it is valid only while that vector is alive and
// unmodified. Null means no status has that name.
const v1::ContainerStatus* Find(const std::vector<v1::ContainerStatus>& l, const std::string& name) {
  for (const auto& s : l)
    if (s.Name == name) return &s;
  return nullptr;
}

v1::ContainerStatus Convert(const container::ContainerStatus& cs) {
  v1::ContainerStatus s{.Name = cs.Name,
                        .RestartCount = static_cast<int32_t>(cs.RestartCount),
                        .Image = cs.Image,
                        .ImageID = cs.ImageID,
                        .ContainerID = cs.ID.String()};
  // A container that was created but not started is reported as terminated, just like an exited
  // one, so GetPhase counts it as stopped and not as waiting.
  if (cs.State == container::kContainerStateExited || cs.State == container::kContainerStateCreated) {
    s.State.Terminated = v1::ContainerStateTerminated{.ExitCode = static_cast<int32_t>(cs.ExitCode),
                                                      .Reason = cs.Reason,
                                                      .Message = cs.Message,
                                                      .StartedAt = ToMeta(cs.StartedAt),
                                                      .FinishedAt = ToMeta(cs.FinishedAt),
                                                      .ContainerID = cs.ID.String()};
  } else if (cs.State == container::kContainerStateRunning) {
    s.State.Running = v1::ContainerStateRunning{.StartedAt = ToMeta(cs.StartedAt)};
  } else {
    // Any other runtime state becomes waiting with no reason.
    s.State.Waiting = v1::ContainerStateWaiting{};
  }
  return s;
}

std::vector<v1::ContainerStatus> ConvertContainers(const v1::Pod& pod, container::PodStatus& status,
                                                   const std::vector<v1::ContainerStatus>& previous,
                                                   const std::vector<v1::Container>& containers, bool has_init,
                                                   bool is_init, ReasonCache& reasons) {
  std::map<std::string, v1::ContainerStatus> table;
  // Each container in the spec gets a waiting entry, so one the runtime doesn't know yet still
  // shows up. The restart count and last termination from the previous status survive only until a
  // runtime status replaces the entry.
  for (const auto& c : containers) {
    v1::ContainerStatus s{.Name = c.Name, .Image = c.Image};
    s.State.Waiting = v1::ContainerStateWaiting{.Reason = has_init ? "PodInitializing" : "ContainerCreating"};
    if (const auto* prev = Find(previous, c.Name)) {
      s.RestartCount = prev->RestartCount;
      s.LastTerminationState = prev->LastTerminationState;
    }
    table[c.Name] = std::move(s);
  }
  // Sorts and reverses the caller's list in place. The loop below relies on the newest status of
  // each name coming first.
  container::SortContainerStatusesByCreationTime(status.ContainerStatuses);
  std::reverse(status.ContainerStatuses.begin(), status.ContainerStatuses.end());
  std::map<std::string, int> seen;
  for (const auto& cs : status.ContainerStatuses) {
    if (!cs) continue;
    auto it = table.find(cs->Name);
    // Runtime statuses whose name isn't in this container list are dropped; this is how the app
    // and init passes each pick their own from the shared list.
    if (it == table.end()) continue;
    int n = ++seen[cs->Name];
    // The newest status becomes the current one and the second newest supplies the last
    // termination state; older ones are ignored. With runs C, B, A from newest to oldest, C is
    // current, B is last and A is unused.
    if (n == 1) it->second = Convert(*cs);
    else if (n == 2) it->second.LastTerminationState = Convert(*cs).State;
  }
  for (const auto& c : containers) {
    if (is_init) {
      auto newest = status.FindContainerStatusByName(c.Name);
      // An init container that finished successfully keeps its terminated status, even if an old
      // start error is still cached.
      if (newest && newest->State == container::kContainerStateExited && newest->ExitCode == 0) continue;
    }
    if (!container::ShouldContainerBeRestarted(c, pod, status)) continue;
    auto info = reasons.Get(pod.ObjectMeta.UID, c.Name);
    if (!info) continue;
    auto& s = table[c.Name];
    // Must run before the state is overwritten. GetPhase tells a container waiting to restart from
    // one that never ran by this saved termination.
    if (s.State.Terminated) s.LastTerminationState = s.State;
    s.State = v1::ContainerState{.Waiting = v1::ContainerStateWaiting{.Reason = info->reason, .Message = info->message}};
  }
  std::vector<v1::ContainerStatus> out;
  for (auto& [name, s] : table) out.push_back(std::move(s));  // by name
  if (is_init) types::SortInitContainerStatuses(pod, out);
  return out;
}

}  // namespace

// Reduces the container statuses to one phase by counting. The order of the checks matters: a
// final init failure comes first, then pending work, then running, then stopped containers.
std::string GetPhase(const v1::PodSpec& spec, const std::vector<v1::ContainerStatus>& statuses) {
  int pending_init = 0, failed_init = 0;
  for (const auto& c : spec.InitContainers) {
    const auto* s = Find(statuses, c.Name);
    if (s == nullptr || s->State.Running) {
      ++pending_init;
    } else if (s->State.Terminated) {
      if (s->State.Terminated->ExitCode != 0) ++failed_init;
    } else if (s->State.Waiting && s->LastTerminationState.Terminated) {
      // A waiting init container whose last run exited with 0 counts as neither failed nor
      // pending.
      if (s->LastTerminationState.Terminated->ExitCode != 0) ++failed_init;
    } else {
      ++pending_init;
    }
  }
  int unknown = 0, running = 0, waiting = 0, stopped = 0, succeeded = 0;
  for (const auto& c : spec.Containers) {
    const auto* s = Find(statuses, c.Name);
    if (s == nullptr) {
      ++unknown;
    } else if (s->State.Running) {
      ++running;
    } else if (s->State.Terminated) {
      ++stopped;
      if (s->State.Terminated->ExitCode == 0) ++succeeded;
    } else if (s->State.Waiting && s->LastTerminationState.Terminated) {
      // Counted as stopped but not as succeeded. With one container exited 0 and another waiting
      // after a termination, stopped is 2 and succeeded is 1, so under "OnFailure" the pod stays
      // Running.
      ++stopped;
    } else if (s->State.Waiting) {
      ++waiting;
    } else {
      ++unknown;
    }
  }
  const std::string& policy = spec.RestartPolicy;
  if (failed_init > 0 && policy == "Never") return api::kPodFailed;
  if (pending_init > 0 || waiting > 0) {
    UNICORV_V(5)("pod waiting > 0, pending");
    return api::kPodPending;
  }
  // A single container without a usable status blocks Running, and the pod falls through to
  // Pending.
  if (running > 0 && unknown == 0) return api::kPodRunning;
  if (running == 0 && stopped > 0 && unknown == 0) {
    if (policy == "Always") return api::kPodRunning;
    if (stopped == succeeded) return api::kPodSucceeded;
    if (policy == "Never") return api::kPodFailed;
    return api::kPodRunning;
  }
  UNICORV_V(5)("pod default case, pending");
  return api::kPodPending;
}

void ReasonCache::Update(const std::string& uid, const container::PodSyncResult& result) {
  // Only start results matter here: a failure records its reason, a success clears the old one.
  // The lock is taken per entry, so a concurrent Get may see a result partly applied.
  for (const auto& r : result.SyncResults) {
    if (!r || r->Action != container::kStartContainer) continue;
    if (!r->Error.ok()) Add(uid, r->Target, {r->Error.message(), r->Message});
    else Remove(uid, r->Target);
  }
}

void ReasonCache::Add(const std::string& uid, const std::string& name, Info info) {
  base::MutexLock l(mu_);
  cache_.Add(Key(uid, name), std::move(info));
}

void ReasonCache::Remove(const std::string& uid, const std::string& name) {
  base::MutexLock l(mu_);
  cache_.Remove(Key(uid, name));
}

std::optional<ReasonCache::Info> ReasonCache::Get(const std::string& uid, const std::string& name) {
  base::MutexLock l(mu_);
  // Copies the entry while the lock is held, because the pointer refers to data inside the cache.
  if (Info* i = cache_.Get(Key(uid, name))) return *i;
  return std::nullopt;
}

v1::PodStatus ConvertStatusToAPIStatus(const v1::Pod& pod, container::PodStatus& status, ReasonCache& reasons) {
  v1::PodStatus s;
  s.PodIP = status.IP;
  s.QOSClass = api::helper::GetPodQOS(pod);
  bool has_init = !pod.Spec.InitContainers.empty();
  s.ContainerStatuses =
      ConvertContainers(pod, status, pod.Status.ContainerStatuses, pod.Spec.Containers, has_init, false, reasons);
  s.InitContainerStatuses = ConvertContainers(pod, status, pod.Status.InitContainerStatuses,
                                              pod.Spec.InitContainers, has_init, true, reasons);
  return s;
}

v1::PodStatus GenerateAPIPodStatus(const v1::Pod& pod, v1::PodStatus& pod_status, container::PodStatus& status,
                                   ReasonCache& reasons, const StatusInputs& in) {
  UNICORV_V(3)("Generating status for {}", base::strings::Quote(util::format::Pod(pod)));
  // The first handler that asks for eviction decides. The status returned then carries only phase,
  // reason and message, and later handlers don't run.
  for (const auto& h : in.sync_handlers) {
    EvictAnswer a = h(pod);
    if (a.evict) {
      v1::PodStatus out;
      out.Phase = api::kPodFailed;
      out.Reason = a.reason;
      out.Message = a.message;
      return out;
    }
  }
  v1::PodStatus s = ConvertStatusToAPIStatus(pod, status, reasons);
  // GetPhase looks up both init and app containers by name in a single list, so the two are
  // merged.
  std::vector<v1::ContainerStatus> all = s.ContainerStatuses;
  all.insert(all.end(), s.InitContainerStatuses.begin(), s.InitContainerStatuses.end());
  s.Phase = GetPhase(pod.Spec, all);
  // Runs once the phase is set but before the conditions, which are built from the container
  // statuses in s.
  if (in.update_ready) in.update_ready(pod.ObjectMeta.UID, s);
  s.Conditions.push_back(status::GeneratePodInitializedCondition(pod.Spec, &s.InitContainerStatuses, s.Phase));
  s.Conditions.push_back(status::GeneratePodReadyCondition(pod.Spec, &s.ContainerStatuses, s.Phase));
  if (auto [i, c] = api::helper::GetPodCondition(&pod_status, api::kPodScheduled); c != nullptr)
    s.Conditions.push_back(*c);
  api::helper::UpdatePodCondition(&pod_status, v1::PodCondition{.Type = api::kPodScheduled, .Status = "True"}, in.now);
  if (in.host_ip) {
    auto ip = in.host_ip();
    // A failed lookup is only logged; the status is still returned, with the host IP unset.
    if (!ip.ok()) {
      UNICORV_V(4)("Cannot get host IP: {}", ip.status().message());
    } else {
      s.HostIP = *ip;
      // A pod on the host network takes the host's address only if the runtime reported none.
      if (pod.Spec.HostNetwork && s.PodIP.empty()) s.PodIP = *ip;
    }
  }
  return s;
}

}  // namespace unicorv::pkg::corvlet::podstatus
