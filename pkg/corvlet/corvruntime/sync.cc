// The runtime manager's pod sync: what a pod needs (sandbox, starts, keeps,
// kills, init containers) and the sync that does it with restart back-off.
#include "pkg/corvlet/corvruntime/sync.h"

#include <fmt/format.h>

#include <set>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/api/register.h"
#include "pkg/api/v1/ref.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet::corvruntime {
namespace {

using base::strings::Quote;
using container::ContainerStatusPtr;

// Turns a pod spec and a status snapshot into a plan, then carries the plan out. SyncPod gets the
// plan from ComputePodContainerChanges, which asks PodSandboxChanged first because a new sandbox
// changes what becomes of running containers. SyncPod then kills, prunes old init containers,
// makes the sandbox and its configuration, and starts one init container or the app containers; a
// failed kill, sandbox or configuration step ends the sync. The snapshot is not read again on the
// way, so what one sync starts is seen by the next. Restart delays live in the caller's Backoff,
// which DoBackOff reads and advances.
bool CheckAndKeepInitContainers(const v1::Pod& pod, const container::PodStatus& status,
                                std::map<ContainerID, int>& keep) {
  for (size_t i = 0; i < pod.Spec.InitContainers.size(); ++i) {
    auto s = status.FindContainerStatusByName(pod.Spec.InitContainers[i].Name);
    if (!s) continue;
    // A running init container goes into keep so that the kill loop in ComputePodContainerChanges
    // leaves it alone.
    if (s->State == container::kContainerStateRunning) {
      keep[s->ID] = static_cast<int>(i);
      continue;
    }
    // An exited one is kept too, so that PruneInitContainersBeforeStart does not remove the
    // instance the decision rests on.
    if (s->State == container::kContainerStateExited) {
      keep[s->ID] = static_cast<int>(i);
      // The failed container is entered before the return, and those after it are not looked at:
      // with a exited 0, b exited 1 and c behind them, keep is {a:0, b:1} and the result is true.
      if (s->ExitCode != 0) return true;
    }
  }
  return false;
}

// The pod's status with only the containers of the sandbox the sync works in.
// A new sandbox is a new start of the pod: what ran in an earlier one does not
// say which init container runs next, so none of it counts. A status that
// names no sandbox (a runtime that reports none) counts for the current one.
container::PodStatus InCurrentSandbox(const container::PodStatus& status, bool new_sandbox,
                                      const std::string& sandbox_id) {
  // The whole status is copied and only its container list rebuilt, so the IP and the sandbox list
  // stay as they were.
  container::PodStatus out = status;
  out.ContainerStatuses.clear();
  // With the list empty, FindNextInitContainerToRun falls through to the first init container.
  if (new_sandbox) return out;
  for (const auto& s : status.ContainerStatuses) {
    if (s->SandboxID.empty() || s->SandboxID == sandbox_id) out.ContainerStatuses.push_back(s);
  }
  return out;
}

// Doubled braces are fmt's escape for a literal one, so this gives {Name:app Image:busybox}.
std::string SpecText(const v1::Container& c) { return fmt::format("{{Name:{} Image:{}}}", c.Name, c.Image); }

}  // namespace

std::string ContainerIDText(const ContainerID& id) { return fmt::format("{{{} {}}}", Quote(id.Type), Quote(id.ID)); }

std::string ContainerStatusSourceText(const container::ContainerStatus& s) {
  namespace meta = ::unicorv::machinery::apis::meta::v1;
  auto time = [](container::Time t) {
    // The zero time has to be caught here, or it would be printed as a date like a real one.
    if (t == container::Time{}) return Quote("");
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Unix takes whole seconds and the nanoseconds left over: 1500000000 ns is passed as 1 and
    // 500000000.
    return Quote(meta::Time::Unix(ns / 1000000000, ns % 1000000000, meta::Zone::kUTC).FormatRFC3339Nano());
  };
  // Strings and times arrive already quoted, numbers go in bare, and the hash is written in
  // hexadecimal.
  return fmt::format(
      "&container.ContainerStatus{{ID:container.ContainerID{{Type:{}, ID:{}}}, Name:{}, State:{}, CreatedAt:{}, "
      "StartedAt:{}, FinishedAt:{}, ExitCode:{}, Image:{}, ImageID:{}, Hash:0x{:x}, RestartCount:{}, Reason:{}, "
      "Message:{}, SandboxID:{}}}",
      Quote(s.ID.Type), Quote(s.ID.ID), Quote(s.Name), Quote(s.State), time(s.CreatedAt), time(s.StartedAt),
      time(s.FinishedAt), s.ExitCode, Quote(s.Image), Quote(s.ImageID), s.Hash, s.RestartCount, Quote(s.Reason),
      Quote(s.Message), Quote(s.SandboxID));
}

// One line for the log. The maps iterate in key order, so equal plans give equal text.
std::string PodContainerSpecChanges::String() const {
  std::string start, keep, kill, init_keep;
  // The separator depends on what is already collected, so the first entry gets no leading space:
  // two entries give "0:reason 1:reason".
  for (const auto& [i, m] : ContainersToStart) start += fmt::format("{}{}:{}", start.empty() ? "" : " ", i, m);
  for (const auto& [id, i] : ContainersToKeep) keep += fmt::format("{}{}:{}", keep.empty() ? "" : " ", id.String(), i);
  for (const auto& [id, k] : ContainersToKill) {
    kill += fmt::format("{}{}:{{name:{} message:{}}}", kill.empty() ? "" : " ", id.String(), k.Name, k.Message);
  }
  for (const auto& [id, i] : InitContainersToKeep) {
    init_keep += fmt::format("{}{}:{}", init_keep.empty() ? "" : " ", id.String(), i);
  }
  return fmt::format(
      "{{CreateSandbox:{} SandboxID:{} Attempt:{} ContainersToStart:map[{}] ContainersToKeep:map[{}] "
      "ContainersToKill:map[{}] InitFailed:{} InitContainersToKeep:map[{}]}}",
      CreateSandbox, SandboxID, Attempt, start, keep, kill, InitFailed, init_keep);
}

// Looks twice from the last init container back to the first: once for a failure, then for the
// furthest one that has run. With a, b, c in the spec and only a exited 0, the second pass skips c
// and b, stops at a and returns b as Next.
NextInitContainer FindNextInitContainerToRun(const v1::Pod& pod, const container::PodStatus& status) {
  const auto& inits = pod.Spec.InitContainers;
  // Done without having looked at the status: a pod with no init containers goes straight to its
  // app containers.
  if (inits.empty()) return {nullptr, nullptr, true};
  // The decrement sits in the condition because i is unsigned: the body sees size-1 down to 0, and
  // the loop ends before an index could wrap.
  for (size_t i = inits.size(); i-- > 0;) {
    auto s = status.FindContainerStatusByName(inits[i].Name);
    // A failure wins over anything running or finished. Next names the same container, so SyncPod
    // can report it and, unless the policy is Never, start it again.
    if (s && s->State == container::kContainerStateExited && s->ExitCode != 0) return {s, &inits[i], false};
  }
  for (size_t i = inits.size(); i-- > 0;) {
    auto s = status.FindContainerStatusByName(inits[i].Name);
    // No status means it has not run here, so the answer lies with an earlier container.
    if (!s) continue;
    // Neither Next nor Done is set; SyncPod takes that as a reason to wait.
    if (s->State == container::kContainerStateRunning) return {nullptr, nullptr, false};
    if (s->State == container::kContainerStateExited) {
      // An exit seen in this pass has code 0, since the first pass returned on the others. After
      // the last container nothing is left to run; otherwise the one behind it is next.
      if (i == inits.size() - 1) return {nullptr, nullptr, true};
      return {nullptr, &inits[i + 1], false};
    }
  }
  // No init container is running or exited, so the sequence begins at the first.
  return {nullptr, &inits[0], false};
}

// Decides whether the pod needs a new sandbox, which attempt number it gets, and which existing
// sandbox the pod has. A replacement takes the newest sandbox's attempt plus one, so newest
// attempt 3 leads to 4.
SandboxChange PodSyncs::PodSandboxChanged(const v1::Pod& pod, const container::PodStatus& status) {
  const std::string text = util::format::Pod(pod);
  if (status.SandboxStatuses.empty()) {
    UNICORV_V(2)("No sandbox for pod {} can be found. Need to start a new one", Quote(text));
    // The empty ID tells SyncPod that nothing is being replaced, so it records no SandboxChanged
    // event.
    return {true, 0, ""};
  }
  int ready = 0;
  for (const auto& s : status.SandboxStatuses) {
    if (s->state() == rt::SANDBOX_READY) ++ready;
  }
  // Relies on the list being ordered newest first; in another order the attempt number and the ID
  // would come from an old sandbox.
  const auto& newest = *status.SandboxStatuses[0];
  uint32_t attempt = newest.metadata().attempt();
  if (ready > 1) {
    UNICORV_V(2)("More than 1 sandboxes for pod {} are ready. Need to reconcile them", Quote(text));
    return {true, attempt + 1, newest.id()};
  }
  // Only the newest sandbox counts from here on: an older one that is still ready does not save
  // the pod from getting a new one.
  if (newest.state() != rt::SANDBOX_READY) {
    UNICORV_V(2)("No ready sandbox for pod {} can be found. Need to start a new one", Quote(text));
    return {true, attempt + 1, newest.id()};
  }
  // Each level is tested for presence because protobuf returns defaults for absent messages:
  // without the tests a host-network pod whose runtime reports no namespace options would read as
  // false against true and be remade.
  if (newest.has_linux() && newest.linux().has_namespaces() && newest.linux().namespaces().has_options() &&
      newest.linux().namespaces().options().host_network() != pod.Spec.HostNetwork) {
    UNICORV_V(2)("Sandbox for pod {} has changed. Need to start a new one", Quote(text));
    return {true, attempt + 1, ""};
  }
  return {false, attempt, newest.id()};
}

// Sorts the containers of the spec into those to start and those to keep, then derives the kills
// from what is running and not kept. The checks run in a fixed order, and the first that applies
// gives the reason. It changes nothing in the runtime, though it does log its decisions.
PodContainerSpecChanges PodSyncs::ComputePodContainerChanges(const v1::Pod& pod,
                                                                              const container::PodStatus& status) {
  const std::string text = util::format::Pod(pod);
  UNICORV_V(5)("Syncing Pod {}: {}", Quote(text), pod.ObjectMeta.Name);
  PodContainerSpecChanges ch;
  auto sb = PodSandboxChanged(pod, status);
  ch.CreateSandbox = sb.Changed;
  ch.Attempt = sb.Attempt;
  ch.SandboxID = sb.SandboxID;
  // Skipped for a new sandbox, where the old init containers count for nothing: InitFailed stays
  // false and none is kept.
  if (!ch.CreateSandbox) ch.InitFailed = CheckAndKeepInitContainers(pod, status, ch.InitContainersToKeep);
  // Under Never a running container that is lost, unhealthy or behind a failed init container is
  // not started again; it lands in neither map and so gets killed.
  const bool never = pod.Spec.RestartPolicy == "Never";
  for (size_t i = 0; i < pod.Spec.Containers.size(); ++i) {
    const auto& c = pod.Spec.Containers[i];
    int idx = static_cast<int>(i);
    auto s = status.FindContainerStatusByName(c.Name);
    if (!s || s->State != container::kContainerStateRunning) {
      // Covers a container with no status as well as one that ended. If the answer is no, it
      // appears in neither map.
      if (container::ShouldContainerBeRestarted(c, pod, status)) {
        std::string msg = fmt::format("Container {} is dead, but RestartPolicy says that we should restart it.", SpecText(c));
        base::LogInfo("{}", msg);
        ch.ContainersToStart[idx] = msg;
      }
      continue;
    }
    // The container still runs but its sandbox is to be replaced, so it cannot be kept whatever
    // its hash or health.
    if (ch.CreateSandbox) {
      if (!never) {
        std::string msg = fmt::format("Container {}'s pod sandbox is dead, the container will be recreated.", SpecText(c));
        base::LogInfo("{}", msg);
        ch.ContainersToStart[idx] = msg;
      }
      continue;
    }
    if (ch.InitFailed) {
      if (!never) {
        std::string msg = fmt::format("Failed to initialize pod. {} will be restarted.", Quote(c.Name));
        UNICORV_V(1)("{}", msg);
        ch.ContainersToStart[idx] = msg;
      }
      continue;
    }
    uint64_t hash = container::HashContainer(c);
    // A changed spec replaces the container under each restart policy, Never included, which is
    // why this branch does not look at never.
    if (s->Hash != hash) {
      std::string msg = fmt::format("Pod {} container {} hash changed ({} vs {}), it will be killed and re-created.",
                                    Quote(pod.ObjectMeta.Name), Quote(c.Name), s->Hash, hash);
      base::LogInfo("{}", msg);
      ch.ContainersToStart[idx] = msg;
      continue;
    }
    // No liveness manager and no probe result both give nullopt, which counts as healthy; only a
    // known false gets the container replaced.
    std::optional<bool> live = d_.opts->Liveness ? d_.opts->Liveness->Get(s->ID) : std::nullopt;
    if (live && !*live) {
      if (!never) {
        std::string msg = fmt::format("pod {} container {} is unhealthy, it will be killed and re-created.",
                                      Quote(text), Quote(c.Name));
        base::LogInfo("{}", msg);
        ch.ContainersToStart[idx] = msg;
      }
      continue;
    }
    ch.ContainersToKeep[s->ID] = idx;
  }
  // With no app container to start or keep the pod is finished, so its init containers lose their
  // protection and are stopped with the rest. SyncPod tests the same two maps to stop the whole
  // pod.
  if (!ch.CreateSandbox && ch.ContainersToStart.empty() && ch.ContainersToKeep.empty()) ch.InitContainersToKeep.clear();
  // Starting from what runs, not from the spec, also catches containers the spec no longer names;
  // for those Container stays null.
  for (const auto& s : status.GetRunningContainerStatuses()) {
    if (ch.ContainersToKeep.count(s->ID) || ch.InitContainersToKeep.count(s->ID)) continue;
    ContainerToKillInfo info;
    info.Name = s->Name;
    for (size_t i = 0; i < pod.Spec.Containers.size(); ++i) {
      if (pod.Spec.Containers[i].Name != s->Name) continue;
      // Points into the caller's pod, so the plan must not outlive it.
      info.Container = &pod.Spec.Containers[i];
      if (auto it = ch.ContainersToStart.find(static_cast<int>(i)); it != ch.ContainersToStart.end()) {
        // The reason for the restart doubles as the reason for the kill. The message stays empty
        // when the container is not going to be started again.
        info.Message = it->second;
      }
      break;
    }
    ch.ContainersToKill[s->ID] = info;
  }
  return ch;
}

// For each init container name the first exited instance in the status stays, as does whatever is
// in keep; the other exited ones are removed. With three exited instances of one name and an empty
// keep, the second and third go.
void PodSyncs::PruneInitContainersBeforeStart(const v1::Pod& pod, const container::PodStatus& status,
                                                               const std::map<ContainerID, int>& keep) {
  // A set, so a name is handled once.
  std::set<std::string> names;
  for (const auto& c : pod.Spec.InitContainers) names.insert(c.Name);
  for (const auto& name : names) {
    int count = 0;
    for (const auto& s : status.ContainerStatuses) {
      if (s->Name != name || s->State != container::kContainerStateExited) continue;
      ++count;
      // The count goes up before this test, so the first exited instance is passed over even when
      // keep is empty.
      if (count == 1 || keep.count(s->ID)) continue;
      UNICORV_V(4)("Removing init container {} instance {} {}", Quote(name), Quote(s->ID.String()), count);
      if (auto r = d_.service->RemoveContainer(s->ID.ID); !r.ok()) {
        machinery::util::runtime::HandleError(base::Internal(fmt::format(
            "failed to remove pod init container {}: {}; Skipping pod {}", Quote(name), r.message(),
            Quote(util::format::Pod(pod)))));
        // The reference is left in place while the container still exists, and the next instance
        // gets its turn.
        continue;
      }
      if (d_.refs->GetRef(s->ID)) {
        d_.refs->ClearRef(s->ID);
      } else {
        base::LogWarning("No ref for container {}", Quote(s->ID.String()));
      }
    }
  }
}

// Tells whether a start has to wait. Init and app containers both pass through here before they
// are started, and letting a restart through also lengthens the wait for the one after it.
PodSyncs::BackOff PodSyncs::DoBackOff(const v1::Pod& pod, const v1::Container& c,
                                                                        const container::PodStatus& status,
                                                                        client::util::flowcontrol::Backoff& backoff) {
  ContainerStatusPtr exited;
  for (const auto& s : status.ContainerStatuses) {
    if (s->Name == c.Name && s->State == container::kContainerStateExited) {
      exited = s;
      break;
    }
  }
  // Nothing has ended under this name, so a first start is not delayed and leaves no entry in the
  // back-off.
  if (!exited) return {};
  const std::string text = util::format::Pod(pod);
  base::LogInfo("checking backoff for container {} in pod {}", Quote(c.Name), Quote(text));
  const std::string key = GetStableKey(pod, c);
  // The window is measured against the time the container finished, not against the last sync.
  if (backoff.IsInBackOffSince(key, exited->FinishedAt)) {
    // Without a reference the event is dropped, but the start is still held back.
    if (auto ref = container::GenerateContainerRef(pod, c); ref.ok()) {
      d_.opts->Recorder->Event(machinery::runtime::Object::From(*ref), "Warning", "BackOff",
                            "Back-off restarting failed container");
    }
    std::string msg = fmt::format("Back-off {} restarting failed container={} pod={}",
                                  machinery::apis::meta::v1::Duration{backoff.Get(key).count()}.String(), c.Name, text);
    base::LogInfo("{}", msg);
    return {true, msg, container::ErrCrashLoopBackOff()};
  }
  // Reached only when the start may go ahead. Advancing on held syncs too would lengthen the delay
  // with each sync instead of with each restart.
  backoff.Next(key, backoff.clock()->Now());
  return {};
}

// Carries out the plan in numbered steps and records each in the result. An entry is added before
// its step runs and marked failed afterwards, so an early return still shows where the sync ended.
container::PodSyncResult PodSyncs::SyncPod(const v1::Pod& pod, const v1::PodStatus&,
                                                            const container::PodStatus& status,
                                                            const std::vector<v1::Secret>& secrets,
                                                            client::util::flowcontrol::Backoff& backoff) {
  container::PodSyncResult result;
  const std::string text = util::format::Pod(pod);
  auto ch = ComputePodContainerChanges(pod, status);
  UNICORV_V(3)("computePodContainerChanges got {} for pod {}", ch.String(), Quote(text));

  // 2. Announce a new sandbox.
  if (ch.CreateSandbox) {
    auto ref = v1::GetReference(pkg::api::Scheme(), machinery::runtime::Object::From(pod));
    // A failed reference costs only the event; the sync goes on.
    if (!ref.ok()) base::LogError("Couldn't make a ref to pod {}: '{}'", Quote(text), ref.status().message());
    if (!ch.SandboxID.empty()) {
      if (ref.ok()) {
        d_.opts->Recorder->Event(machinery::runtime::Object::From(*ref), "Normal", "SandboxChanged",
                              "Pod sandbox changed, it will be killed and re-created.");
      }
    } else {
      UNICORV_V(4)("SyncPod received new pod {}, will create a new sandbox for it", Quote(text));
    }
  }

  // 3. Kill the whole pod or the unwanted containers.
  if (ch.CreateSandbox || (ch.ContainersToKeep.empty() && ch.ContainersToStart.empty())) {
    // Picks the log text only; both cases stop the whole pod.
    if (ch.ContainersToKeep.empty() && ch.ContainersToStart.empty()) {
      UNICORV_V(4)("Stopping PodSandbox for {} because all other containers are dead.", Quote(text));
    } else {
      UNICORV_V(4)("Stopping PodSandbox for {}, will start new one", Quote(text));
    }
    auto running = container::ConvertPodStatusToRunningPod(d_.runtime_name, status);
    auto kill = d_.killer->KillPodWithSyncResult(&pod, running, std::nullopt);
    result.AddPodSyncResult(kill);
    if (auto e = kill.Error(); !e.ok()) {
      base::LogError("killPodWithSyncResult failed: {}", e.message());
      // Going on would put a new sandbox beside one that may still be alive.
      return result;
    }
  } else {
    for (const auto& [id, info] : ch.ContainersToKill) {
      UNICORV_V(3)("Killing unwanted container {}(id={}) for pod {}", Quote(info.Name), ContainerIDText(id), Quote(text));
      auto r = container::NewSyncResult(container::kKillContainer, info.Name);
      result.AddSyncResult(r);
      if (auto s = d_.killer->KillContainer(&pod, id, info.Name, info.Message, std::nullopt); !s.ok()) {
        r->Fail(container::ErrKillContainer(), s.message());
        base::LogError("killContainer {}(id={}) for pod {} failed: {}", Quote(info.Name), ContainerIDText(id), Quote(text),
                       s.message());
        // Returning here keeps a replacement from starting while the old instance may still run.
        return result;
      }
    }
  }

  // 4. Old init container instances.
  PruneInitContainersBeforeStart(pod, status, ch.InitContainersToKeep);

  // 5, 6. The sandbox.
  std::string pod_ip = status.IP;
  std::string sandbox_id = ch.SandboxID;
  // A pod whose sandbox is gone but which has nothing left to start, such as a finished job, gets
  // no new one.
  if (ch.CreateSandbox && !ch.ContainersToStart.empty()) {
    UNICORV_V(4)("Creating sandbox for pod {}", Quote(text));
    auto r = container::NewSyncResult(container::kCreatePodSandbox, text);
    result.AddSyncResult(r);
    std::string id;
    auto created = d_.sandboxes->Create(pod, ch.Attempt, &id);
    if (!created.Error.ok()) {
      r->Fail(container::ErrCreatePodSandbox(), created.Message);
      base::LogError("createPodSandbox for pod {} failed: {}", Quote(text), created.Error.message());
      return result;
    }
    UNICORV_V(4)("Created PodSandbox {} for pod {}", Quote(id), Quote(text));
    // From here on the starts must go into the new sandbox, not the one named in the plan.
    sandbox_id = id;
    auto st = d_.service->PodSandboxStatus(id);
    // A successful call can still carry a null status, which is treated as a failure before it is
    // dereferenced.
    if (!st.ok() || !*st) {
      base::Status err = st.ok() ? base::NotFound("sandbox " + id + " has no status") : st.status();
      base::LogError("Failed to get pod sandbox status: {}; Skipping pod {}", err.message(), Quote(text));
      // The error belongs to the sync as a whole: the sandbox itself was created, so its entry
      // stays successful.
      result.Fail(err);
      return result;
    }
    // A host-network pod keeps the address from the status it came with.
    if (!pod.Spec.HostNetwork) {
      pod_ip = DeterminePodSandboxIP(pod.ObjectMeta.Namespace, pod.ObjectMeta.Name, **st);
      UNICORV_V(4)("Determined the ip {} for pod {} after sandbox changed", Quote(pod_ip), Quote(text));
    }
  }

  // 7. The sandbox configuration every start receives.
  auto cfg_result = container::NewSyncResult(container::kConfigPodSandbox, sandbox_id);
  result.AddSyncResult(cfg_result);
  // Takes the same attempt number as the creation above, so both describe one sandbox.
  auto sandbox_config = d_.sandboxes->GeneratePodSandboxConfig(pod, ch.Attempt);
  if (!sandbox_config.ok()) {
    std::string msg = fmt::format("GeneratePodSandboxConfig for pod {} failed: {}", Quote(text),
                                  sandbox_config.status().message());
    base::LogError("{}", msg);
    cfg_result->Fail(container::ErrConfigPodSandbox(), msg);
    return result;
  }

  // 8. Init containers: at most one per sync, all of them again in a new sandbox.
  auto next = FindNextInitContainerToRun(pod, InCurrentSandbox(status, ch.CreateSandbox, ch.SandboxID));
  // The failure is recorded even if the container is then restarted, so such a sync reports an
  // error although the start succeeds.
  if (next.Failed) {
    auto r = container::NewSyncResult(container::kInitContainer, next.Failed->Name);
    result.AddSyncResult(r);
    r->Fail(container::ErrRunInitContainer(),
            fmt::format("init container {} exited with {}", Quote(next.Failed->Name), next.Failed->ExitCode));
    if (pod.Spec.RestartPolicy == "Never") {
      machinery::util::runtime::HandleError(base::UnknownError(fmt::format(
          "error running pod {} init container {}, restart=Never: {}", Quote(text), Quote(next.Failed->Name),
          ContainerStatusSourceText(*next.Failed))));
      return result;
    }
    machinery::util::runtime::HandleError(base::UnknownError(fmt::format(
        "Error running pod {} init container {}, restarting: {}", Quote(text), Quote(next.Failed->Name),
        ContainerStatusSourceText(*next.Failed))));
  }
  if (next.Next) {
    const v1::Container& c = *next.Next;
    // Can happen when a finished pod lost its sandbox: the init containers read as not yet run,
    // but no app container needs them and no sandbox was made.
    if (ch.ContainersToStart.empty()) {
      UNICORV_V(4)("No containers to start, stopping at init container {} in pod {}", c.Name, text);
      return result;
    }
    auto r = container::NewSyncResult(container::kStartContainer, c.Name);
    result.AddSyncResult(r);
    // Gets the unfiltered status, so an exit in an earlier sandbox still counts for the back-off
    // though not for the order of init containers.
    auto bo = DoBackOff(pod, c, status, backoff);
    if (bo.InBackOff) {
      r->Fail(bo.Error, bo.Message);
      UNICORV_V(4)("Backing Off restarting init container {} in pod {}", SpecText(c), text);
      return result;
    }
    UNICORV_V(4)("Creating init container {} in pod {}", SpecText(c), text);
    auto started = d_.starts->Start(sandbox_id, *sandbox_config, c, pod, status, secrets, pod_ip);
    if (!started.Error.ok()) {
      r->Fail(started.Error, started.Message);
      machinery::util::runtime::HandleError(base::UnknownError(
          fmt::format("init container start failed: {}: {}", started.Error.message(), started.Message)));
      return result;
    }
    UNICORV_V(4)("Completed init container {} for pod {}", Quote(c.Name), Quote(text));
    // The app containers wait for a later sync whose status shows this one finished.
    return result;
  }
  if (!next.Done) {
    UNICORV_V(4)("An init container is still running in pod {}", text);
    return result;
  }
  // The plan judged the init containers on the unfiltered status, step 8 on the current sandbox;
  // both must agree before the app starts.
  if (ch.InitFailed) {
    UNICORV_V(4)("Not all init containers have succeeded for pod {}", text);
    return result;
  }

  // 9. Regular containers; one failing never stops the others.
  for (const auto& [idx, reason] : ch.ContainersToStart) {
    const v1::Container& c = pod.Spec.Containers[static_cast<size_t>(idx)];
    auto r = container::NewSyncResult(container::kStartContainer, c.Name);
    result.AddSyncResult(r);
    auto bo = DoBackOff(pod, c, status, backoff);
    if (bo.InBackOff) {
      r->Fail(bo.Error, bo.Message);
      UNICORV_V(4)("Backing Off restarting container {} in pod {}", SpecText(c), text);
      // A container held back does not delay its neighbours.
      continue;
    }
    UNICORV_V(4)("Creating container {} in pod {}", SpecText(c), text);
    auto started = d_.starts->Start(sandbox_id, *sandbox_config, c, pod, status, secrets, pod_ip);
    if (!started.Error.ok()) {
      r->Fail(started.Error, started.Message);
      machinery::util::runtime::HandleError(base::UnknownError(
          fmt::format("container start failed: {}: {}", started.Error.message(), started.Message)));
    }
  }
  return result;
}

// --- Kill and status --------------------------------------------------------

}  // namespace unicorv::pkg::corvlet::corvruntime
