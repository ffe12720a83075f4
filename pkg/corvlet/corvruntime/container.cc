// Containers that exist: statuses with termination messages, stop with the
// pre-stop hook and grace period, removal with the log files, logs, exec,
// attach and run-in-container. Creation and start are start.cc's.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "base/strings/url.h"
#include "base/strings/utf8.h"
#include "machinery/util/net/url.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/corvlet/container/helpers.h"
#include "pkg/corvlet/container/pools.h"
#include "pkg/corvlet/corvruntime/labels.h"
#include "pkg/corvlet/corvruntime/log_stream.h"
#include "pkg/corvlet/corvruntime/logs.h"
#include "pkg/corvlet/corvruntime/manager.h"
#include "pkg/corvlet/corvruntime/security_context.h"
#include "pkg/corvlet/util/format/format.h"
#include "pkg/util/selinux/selinux.h"
#include "pkg/util/tail/tail.h"

namespace unicorv::pkg::corvlet::corvruntime {
namespace {

using base::strings::Quote;

// The shortest grace period KillContainer gives a stop when the caller sets no override. An
// override is not raised to it.
constexpr int64_t kMinimumGracePeriodInSeconds = 2;

// When a deleted pod's grace period ends: its deletion time, within the
// grace period from `now` (a clock ahead of the API server's never stretches
// it).
std::optional<base::clock::Time> DeletionDeadline(const v1::Pod& pod, base::clock::Time now) {
  const auto& m = pod.ObjectMeta;
  // Both fields are needed. Without either one there is no deadline, and KillContainer counts its
  // grace period from the kill itself.
  if (!m.DeletionTimestamp || !m.DeletionGracePeriodSeconds) return std::nullopt;
  // A negative grace period counts as 0. Otherwise `latest` could fall before `now`, and
  // std::clamp below is undefined when its bounds are reversed.
  const base::clock::Time latest =
      now + std::chrono::seconds(container::WaitableGracePeriod(std::max<int64_t>(*m.DeletionGracePeriodSeconds, 0)));
  // Compared in seconds first: a deletion time far off either way (years 1
  // to 9999) is past what the clock's nanoseconds hold.
  const int64_t at_seconds = m.DeletionTimestamp->UnixSeconds();
  // With now at 1000 s and latest at 1030 s, a deletion time of 1100 s gives 1030, one of 990 s
  // gives 1000, and one of 1010 s passes both checks and is used as it is.
  if (at_seconds > std::chrono::floor<std::chrono::seconds>(latest.time_since_epoch()).count()) return latest;
  if (at_seconds < std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count()) return now;
  const auto since_epoch = std::chrono::seconds(at_seconds) + std::chrono::nanoseconds(m.DeletionTimestamp->Nanos());
  const base::clock::Time at(std::chrono::duration_cast<base::clock::Time::duration>(since_epoch));
  // A time in the same second as a bound passes both checks above, so its nanoseconds can still
  // put it just outside. The clamp settles that.
  return std::clamp(at, now, latest);
}

// Both log limits apply in turn: the reader is asked for the last 80 lines, and RingWriter then
// keeps the last 2048 bytes of what they hold.
constexpr int kMaxTerminationMessageLogLength = 2048;
constexpr int kMaxTerminationMessageLogLines = 80;
constexpr int64_t kMaxTerminationMessageFileBytes = 4096;
container::Time FromNanos(int64_t ns) {
  // A stamp of 0 gives the default-constructed Time. Other stamps are cut to the clock's own tick.
  if (ns == 0) return container::Time{};
  return container::Time(std::chrono::duration_cast<container::Time::duration>(std::chrono::nanoseconds(ns)));
}

std::string StateText(rt::ContainerState s) {
  switch (s) {
    case rt::CONTAINER_CREATED: return container::kContainerStateCreated;
    case rt::CONTAINER_RUNNING: return container::kContainerStateRunning;
    case rt::CONTAINER_EXITED: return container::kContainerStateExited;
    // A state value this switch does not list is reported as unknown and does not fail the status.
    default: return container::kContainerStateUnknown;
  }
}

// Joins what the runtime reports with what is stored on the container: the name comes from the
// labels, the hash and restart count from the annotations. GetPodContainerStatuses then adds the
// sandbox and may replace the message.
container::ContainerStatusPtr ToCorvContainerStatus(const rt::ContainerStatus& s, const std::string& runtime_name) {
  auto a = GetContainerInfoFromAnnotations(s.annotations());
  auto l = GetContainerInfoFromLabels(s.labels());
  auto out = std::make_shared<container::ContainerStatus>();
  out->ID = ContainerID{runtime_name, s.id()};
  out->Name = l.ContainerName;
  out->State = StateText(s.state());
  out->CreatedAt = FromNanos(s.created_at());
  out->Image = s.image().image();
  out->ImageID = s.image_ref();
  out->Hash = a.Hash;
  out->RestartCount = a.RestartCount;
  // A container that was only created has no start time, and one that has not exited has no exit
  // fields. They keep their defaults, so a reader must look at State first.
  if (s.state() != rt::CONTAINER_CREATED) out->StartedAt = FromNanos(s.started_at());
  if (s.state() == rt::CONTAINER_EXITED) {
    out->Reason = s.reason();
    out->Message = s.message();
    out->FinishedAt = FromNanos(s.finished_at());
    out->ExitCode = s.exit_code();
  }
  return out;
}

// When ReadLogs is true, Message is empty and the caller has to fetch the text from the
// container's log itself.
struct TerminationMessage {
  std::string Message;
  bool ReadLogs = false;
};

// Looks for the message in the file mounted at `path`. With no path or no such mount, `fallback`
// alone decides whether the logs are read.
TerminationMessage GetTerminationMessage(const rt::ContainerStatus& s, const std::string& path, bool fallback) {
  if (path.empty()) return {"", fallback};
  for (const auto& m : s.mounts()) {
    if (m.container_path() != path) continue;
    // The mount's host side is read, which does not need the container to be running.
    auto data = pkg::util::tail::ReadAtMost(m.host_path(), kMaxTerminationMessageFileBytes);
    if (!data.ok()) {
      // The read error becomes the message itself, and the logs are not tried even when `fallback`
      // is set.
      return {fmt::format("Error on reading termination log {}: {}", m.host_path(), data.status().message()), false};
    }
    // An empty file ends the search only without the fallback. With it, the loop goes on and the
    // result asks for the logs.
    if (!fallback || !data->data.empty()) return {data->data, false};
  }
  return {"", fallback};
}

// A writer that keeps only the last `max` bytes written.
class RingWriter final : public machinery::util::framer::Writer {
 public:
  explicit RingWriter(size_t max) : max_(max) {}
  machinery::util::framer::IoResult Write(std::string_view d) override {
    buf_.append(d);
    // With max 2048, 2000 bytes held and 100 written, the buffer grows to 2100 and its first 52
    // bytes are dropped.
    if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
    // The full length is reported even when old bytes were dropped, so the log reader does not see
    // a short write.
    return {d.size(), base::OkStatus()};
  }
  const std::string& data() const { return buf_; }

 private:
  size_t max_;
  std::string buf_;
};

// The runtime's messages carry only UTF-8 text, and a command from the
// client (a URL's arguments) is any bytes: those that are not UTF-8 go as
// U+FFFD, as the engine's JSON would have them, instead of failing the call.
std::vector<std::string> CommandText(const std::vector<std::string>& cmd) {
  std::vector<std::string> out;
  out.reserve(cmd.size());
  for (const auto& c : cmd) out.push_back(base::strings::ToValidUTF8(c));
  return out;
}

}  // namespace

// The runtime's streaming URL, refused when it does not parse: the agent
// hands it to the client as a redirect target.
base::Result<std::string> StreamingURL(const std::string& url) {
  // The parse is only a check. The caller gets the runtime's string back unchanged.
  UNICORV_RETURN_IF_ERROR(machinery::util::net::ParseUrl(url).status());
  return url;
}

// --- Statuses ---------------------------------------------------------------

base::Result<std::vector<container::ContainerStatusPtr>> CorvGenericRuntimeManager::GetPodContainerStatuses(
    const std::string& uid) {
  // The filter names the pod's label and no state, so exited containers are asked for as well as
  // running ones.
  rt::ContainerFilter filter;
  (*filter.mutable_label_selector())[kPodUIDLabel] = uid;
  auto list = runtime_service_->ListContainers(&filter);
  if (!list.ok()) {
    base::LogError("ListContainers error: {}", list.status().message());
    return list.status();
  }
  std::vector<container::ContainerStatusPtr> out;
  // Each listed container costs one more call to the runtime. One failed call fails the whole
  // result, so a caller never takes a partial list for the complete one.
  for (const auto& c : *list) {
    auto s = runtime_service_->ContainerStatus(c.id());
    if (!s.ok()) {
      base::LogError("ContainerStatus for {} error: {}", c.id(), s.status().message());
      return s.status();
    }
    // An OK answer without a status means the container is not there, for example because it was
    // removed after the listing. It is left out and the others go on.
    if (!*s) continue;
    auto status = ToCorvContainerStatus(**s, runtime_name_);
    status->SandboxID = c.pod_sandbox_id();
    if ((*s)->state() == rt::CONTAINER_EXITED) {
      auto a = GetContainerInfoFromAnnotations((*s)->annotations());
      auto l = GetContainerInfoFromLabels((*s)->labels());
      // Logs stand in only for a failure: exit code 1 with this policy qualifies, as does an
      // OOMKilled reason with exit code 0. A container that ended with 0 for another reason never
      // has its logs read here.
      bool fallback = a.TerminationMessagePolicy == "FallbackToLogsOnError" &&
                      (status->ExitCode != 0 || status->Reason == "OOMKilled");
      auto tm = GetTerminationMessage(**s, a.TerminationMessagePath, fallback);
      if (tm.ReadLogs) {
        // The restart count is part of the path, so this reads the log of this very run and not
        // that of a later one.
        tm.Message = ReadLastStringFromContainerLogs(BuildFullContainerLogsPath(uid, l.ContainerName, a.RestartCount));
      }
      // With nothing found, the message the runtime itself gave for the exit stays in place.
      if (!tm.Message.empty()) status->Message = tm.Message;
    }
    out.push_back(std::move(status));
  }
  // Newest first. The stable sort keeps the listing's order for containers created at the same
  // time.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->CreatedAt > b->CreatedAt; });
  return out;
}

// Gives back text in every case: a failed read is turned into the message, since the result goes
// straight into a container status.
std::string CorvGenericRuntimeManager::ReadLastStringFromContainerLogs(const std::string& path) {
  RingWriter ring(kMaxTerminationMessageLogLength);
  v1::PodLogOptions opts;
  opts.TailLines = kMaxTerminationMessageLogLines;
  // Both streams go to the same ring, so the limit covers them together and their lines stay in
  // the order read. The callback says the container is not running, which is true of the exited
  // containers this is called for.
  auto s = ReadLogs(path, opts, ring, ring, [] { return base::Result<bool>(false); });
  if (!s.ok()) return fmt::format("Error on reading termination message from logs: {}", s.message());
  return ring.data();
}

// --- Stop -------------------------------------------------------------------

base::Result<v1::Pod> CorvGenericRuntimeManager::RestoreSpecsFromContainerLabels(const ContainerID& id) {
  // Rebuilds, from the labels and annotations stored on the container, just as much of the pod as
  // KillContainer reads: identity, grace periods and a single container with its pre-stop hook.
  auto s = runtime_service_->ContainerStatus(id.ID);
  if (!s.ok()) return s.status();
  if (!*s) return base::NotFound("container " + id.String() + " not found");
  auto l = GetContainerInfoFromLabels((*s)->labels());
  auto a = GetContainerInfoFromAnnotations((*s)->annotations());
  v1::Pod pod;
  pod.ObjectMeta.Name = l.PodName;
  pod.ObjectMeta.Namespace = l.PodNamespace;
  pod.ObjectMeta.UID = l.PodUID;
  pod.ObjectMeta.DeletionGracePeriodSeconds = a.PodDeletionGracePeriod;
  pod.Spec.TerminationGracePeriodSeconds = a.PodTerminationGracePeriod;
  // KillContainer takes the spec from index 0, so a successful result must hold this one
  // container.
  v1::Container& c = pod.Spec.Containers.emplace_back();
  c.Name = l.ContainerName;
  c.Ports = a.ContainerPorts;
  c.TerminationMessagePath = a.TerminationMessagePath;
  // Lifecycle is filled in only when there is a handler, as KillContainer runs a hook whenever it
  // finds one.
  if (a.PreStopHandler) {
    c.Lifecycle.emplace();
    c.Lifecycle->PreStop = a.PreStopHandler;
  }
  return pod;
}

// Finds the container's spec, works out the grace period, runs the pre-stop hook within it, and
// has the runtime stop the container with what is left. `pod` may be null when only the running
// container is known; its data then comes from the container's labels.
base::Status CorvGenericRuntimeManager::KillContainer(const v1::Pod* pod, const ContainerID& id,
                                                      const std::string& name, const std::string& reason,
                                                      std::optional<int64_t> grace_period_override) {
  v1::Pod restored_pod;
  const v1::Pod* p = pod;
  const v1::Container* spec = nullptr;
  // A pod that cannot be restored ends the call here, before any hook or stop, so the container is
  // left as it was.
  if (pod) {
    spec = container::GetContainerSpec(*pod, name);
  } else {
    UNICORV_ASSIGN_OR_RETURN(restored_pod, RestoreSpecsFromContainerLabels(id));
    p = &restored_pod;
    spec = &restored_pod.Spec.Containers[0];
  }
  // A container the pod no longer lists stops as one without hooks.
  v1::Container bare;
  bare.Name = name;
  if (!spec) spec = &bare;

  // The deletion's grace period comes before the one in the spec, and the minimum is used only
  // when neither is set. A deletion period of 0 counts as set.
  int64_t grace = kMinimumGracePeriodInSeconds;
  if (p->ObjectMeta.DeletionGracePeriodSeconds) {
    grace = *p->ObjectMeta.DeletionGracePeriodSeconds;
  } else if (p->Spec.TerminationGracePeriodSeconds) {
    grace = *p->Spec.TerminationGracePeriodSeconds;
  }
  grace = container::WaitableGracePeriod(grace);
  // The deletion's grace period runs from the deletion, not from the time
  // the agent came to the pod.
  const std::optional<base::clock::Time> deadline =
      grace_period_override ? std::nullopt : DeletionDeadline(*p, clock_->Now());
  if (deadline) {
    // Rounded up, so 29.3 s to the deadline gives the hook 30 s. The part of a second is dealt
    // with after the hook, where the time left is measured again.
    grace = std::chrono::ceil<std::chrono::seconds>(*deadline - clock_->Now()).count();
  }
  UNICORV_V(2)("Killing container {} with {} second grace period", Quote(id.String()), grace);
  // The hook uses up the same grace period: if it takes 12 s of 30, 18 s remain for the stop. This
  // subtraction decides the result only when there is neither a deadline nor an override.
  if (spec->Lifecycle && spec->Lifecycle->PreStop) grace -= ExecutePreStopHook(*p, id, *spec, grace);
  if (!grace_period_override) {
    if (deadline) {
      // The engine counts whole seconds from the stop: the part of a second
      // is waited here, so the kill comes as the grace period ends.
      const base::clock::Duration left = *deadline - clock_->Now();
      const auto whole = std::chrono::floor<std::chrono::seconds>(left);
      grace = whole.count();
      // With 17.6 s left this sleeps 0.6 s and stops with 17. With 1.5 s left, or a deadline
      // already past, it does not sleep, and the minimum of 2 is used below.
      if (grace >= kMinimumGracePeriodInSeconds) clock_->Sleep(left - whole);
    }
    if (grace < kMinimumGracePeriodInSeconds) grace = kMinimumGracePeriodInSeconds;
  } else {
    // The override replaces the computed value outright. The hook above was still given the pod's
    // own grace period, and the time it took is not taken off here.
    grace = container::WaitableGracePeriod(*grace_period_override);
    UNICORV_V(3)("Killing container {}, but using {} second grace period override", Quote(id.String()), grace);
  }
  auto err = runtime_service_->StopContainer(id.ID, grace);
  if (!err.ok()) {
    base::LogError("Container {} termination failed with gracePeriod {}: {}", Quote(id.String()), grace, err.message());
  } else {
    UNICORV_V(3)("Container {} exited normally", Quote(id.String()));
  }
  std::string message = "Killing container with id " + id.String();
  if (!reason.empty()) message += ":" + reason;
  // The event is recorded and the reference cleared whether or not the stop succeeded. Only the
  // returned status tells the caller that it failed.
  RecordContainerEvent(*p, *spec, id.ID, "Normal", "Killing", message);
  refs_->ClearRef(id);
  return err;
}

CorvGenericRuntimeManager::~CorvGenericRuntimeManager() {
  // Hooks left running after their wait timed out still use `this`. The manager therefore stays
  // until the last one has lowered hooks_live_ to 0.
  base::MutexLock l(hooks_mu_);
  hooks_cv_.Wait(l, [&]() REQUIRES(hooks_mu_) { return hooks_live_ == 0; });  // each bounded by its limit
}

// Runs the hook, waits for it at most `grace` seconds and returns the whole seconds spent, which
// KillContainer takes off the grace period. A hook that is not done by then is not cancelled; it
// goes on by itself.
int64_t CorvGenericRuntimeManager::ExecutePreStopHook(const v1::Pod& pod, const ContainerID& id,
                                                      const v1::Container& c, int64_t grace) {
  UNICORV_V(3)("Running preStop hook for container {}", Quote(id.String()));
  // A steady clock, so that a change of the system time during the hook does not distort the
  // seconds returned.
  auto start = std::chrono::steady_clock::now();
  struct Hook {
    base::Mutex mu;
    base::CondVar cv;
    bool done GUARDED_BY(mu) = false;
  };
  // Shared between the waiter and the hook because either may finish first: after a timeout this
  // function returns while the hook still has to set `done`.
  auto hook = std::make_shared<Hook>();
  {
    // Counted before the hook is handed over. Counted inside it, a hook still in the queue would
    // be missed by the destructor, which could then finish too early.
    base::MutexLock l(hooks_mu_);
    ++hooks_live_;
  }
  // Pod, container and ID are copied, since the hook may run on after the caller's references are
  // gone. `this` is not owned; the hooks_live_ count is what keeps it valid.
  auto run = [this, hook, pod, c, id, runner = runner_, recorder = filtered_recorder_] {
    // The waiter and the manager's end hear of the hook however it ended,
    // a throw included.
    struct Ended {
      CorvGenericRuntimeManager* m;
      Hook* hook;
      ~Ended() {
        {
          base::MutexLock l(hook->mu);
          hook->done = true;
          hook->cv.NotifyAll();
        }
        // This must stay the hook's last use of the manager: once the count is 0 and the lock is
        // released, a waiting destructor goes on. Notifying under the lock keeps that waiter from
        // returning before the notification is done.
        base::MutexLock l(m->hooks_mu_);
        if (--m->hooks_live_ == 0) m->hooks_cv_.NotifyAll();
      }
    } ended{this, hook.get()};
    machinery::util::runtime::HandleCrash([&] {
      // Without a runner the hook is skipped, and Ended still marks it done, so the waiter goes on
      // at once.
      if (!runner) return;
      auto out = runner->Run(id, pod, c, *c.Lifecycle->PreStop);
      if (!out.Error.ok()) {
        base::LogError("preStop hook for container {} failed: {}", Quote(c.Name), out.Error.message());
        // The hook's failure is logged and recorded as an event but not returned, so the container
        // is stopped all the same.
        RecordContainerEventOn(*recorder, pod, c, id.ID, "Warning", "FailedPreStopHook", out.Message);
      }
    });
  };
  // No room for the pod's namespace (or a full queue): this thread runs it,
  // within the runner's limit.
  if (!container::SubmitHook(container::PodShareOwner(pod), run)) run();
  base::MutexLock l(hook->mu);
  // If the hook ran on this thread, `done` is already true and the wait ends at once. A negative
  // grace period counts as no wait.
  if (!hook->cv.WaitFor(l, std::chrono::seconds(std::max<int64_t>(grace, 0)),
                        [&]() REQUIRES(hook->mu) { return hook->done; })) {
    UNICORV_V(2)("preStop hook for container {} did not complete in {} seconds", Quote(id.String()), grace);
  } else {
    UNICORV_V(3)("preStop hook for container {} completed", Quote(id.String()));
  }
  // Cut to whole seconds: a hook that took 2.9 s is charged as 2.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
}


// Hands one kill per container to the shared pool and collects one result for each, in the order
// the kills end and not in the order of the pod's containers.
std::vector<container::SyncResultPtr> CorvGenericRuntimeManager::KillContainersWithSyncResult(
    const v1::Pod* pod, const container::Pod& running_pod, std::optional<int64_t> grace_period_override) {
  base::Mutex mu;
  std::vector<container::SyncResultPtr> results;
  // Each kill is bounded by its grace period and the runtime's stop.
  std::vector<std::function<void()>> kills;
  for (const auto& c : running_pod.Containers) {
    // The task refers to `mu` and `results` on this function's stack, so RunAll must not return
    // before the last task has ended.
    kills.push_back([this, &mu, &results, pod, c, grace_period_override] {
      // A kill that throws is reported as a crash and its entry fails: the
      // container may still run, so the pod's kill is not taken for done.
      // The others go on.
      auto r = container::NewSyncResult(container::kKillContainer, c->Name);
      machinery::util::runtime::HandleCrash(
          [&] {
            if (auto s = KillContainer(pod, c->ID, c->Name, "Need to kill Pod", grace_period_override); !s.ok()) {
              r->Fail(container::ErrKillContainer(), s.message());
            }
          },
          {[&](const machinery::util::runtime::Panic& p) {
            r->Fail(container::ErrKillContainer(), fmt::format("killing container {} broke off: {}",
                                                                Quote(c->ID.String()), p.Text()));
          }});
      // The lock covers only the append. Held during the kill, it would make the containers wait
      // for one another's grace periods.
      base::MutexLock l(mu);
      results.push_back(std::move(r));
    });
  }
  container::RunAll(container::KillPool(), std::move(kills));
  return results;
}

// --- Removal, logs, exec -------------------------------------------------

base::Status CorvGenericRuntimeManager::RemoveContainer(const std::string& id) {
  UNICORV_V(4)("Removing container {}", Quote(id));
  // The log goes first because its path is worked out from the container's labels, which can no
  // longer be read once the runtime has removed it. If this fails the container stays, and a later
  // call can try again.
  UNICORV_RETURN_IF_ERROR(RemoveContainerLog(id));
  return runtime_service_->RemoveContainer(id);
}

base::Status CorvGenericRuntimeManager::RemoveContainerLog(const std::string& id) {
  auto s = runtime_service_->ContainerStatus(id);
  if (!s.ok()) return base::Status(s.status().code(), fmt::format("failed to get container status {}: {}", Quote(id),
                                                                  s.status().message()));
  if (!*s) return base::NotFound(fmt::format("failed to get container status {}: not found", Quote(id)));
  auto l = GetContainerInfoFromLabels((*s)->labels());
  auto a = GetContainerInfoFromAnnotations((*s)->annotations());
  std::string path = BuildFullContainerLogsPath(l.PodUID, l.ContainerName, a.RestartCount);
  // A file already gone is no error. A removal that got this far and then failed can thus be
  // repeated, and so can one for a container that never wrote a log.
  if (auto r = os_->Remove(path); !r.ok() && r.code() != base::Code::kNotFound) {
    return base::Internal(fmt::format("failed to remove container {} log {}: {}", Quote(id), Quote(path), r.message()));
  }
  // The link is removed after the log it stands for. Its name is built from the container ID and
  // the names in the labels, not from the log's path.
  std::string link = LegacySymlink(id, l.ContainerName, l.PodName, l.PodNamespace);
  if (auto r = os_->Remove(link); !r.ok() && r.code() != base::Code::kNotFound) {
    return base::Internal(fmt::format("failed to remove container {} log legacy symbolic link {}: {}", Quote(id),
                                      Quote(link), r.message()));
  }
  return base::OkStatus();
}

base::Status CorvGenericRuntimeManager::DeleteContainer(const ContainerID& id) { return RemoveContainer(id.ID); }

// The container's status for a log read. The runtime's error keeps its kind
// (a runtime that cannot answer is no missing container).
base::Result<std::shared_ptr<rt::ContainerStatus>> CorvGenericRuntimeManager::ContainerStatusForLogs(
    const ContainerID& id) {
  auto s = runtime_service_->ContainerStatus(id.ID);
  if (!s.ok()) {
    return base::Status(s.status().code(), fmt::format("failed to get container status {}: {}", Quote(id.String()),
                                                       s.status().message()));
  }
  if (!*s) return base::NotFound(fmt::format("failed to get container status {}: not found", Quote(id.String())));
  // Past the check above the pointer is not null, so the callers use it without a test of their
  // own.
  return std::move(s).value();
}

// Copies the log to the two writers on the calling thread and returns when the read ends.
// PrepareContainerLogs serves the same log without holding the caller.
base::Status CorvGenericRuntimeManager::GetContainerLogs(const v1::Pod& pod, const ContainerID& id,
                                                         const v1::PodLogOptions& options,
                                                         machinery::util::framer::Writer& stdout_w,
                                                         machinery::util::framer::Writer& stderr_w) {
  UNICORV_ASSIGN_OR_RETURN(auto s, ContainerStatusForLogs(id));
  auto l = GetContainerInfoFromLabels(s->labels());
  auto a = GetContainerInfoFromAnnotations(s->annotations());
  std::string path = BuildFullContainerLogsPath(pod.ObjectMeta.UID, l.ContainerName, a.RestartCount);
  return ReadLogs(path, options, stdout_w, stderr_w, Running(id));
}

// Gives the log readers a callback that asks the runtime afresh at each call. It holds `this`
// without owning it, so it must not be called after the manager is gone.
ContainerRunning CorvGenericRuntimeManager::Running(const ContainerID& id) {
  return [this, id]() -> base::Result<bool> {
    auto st = runtime_service_->ContainerStatus(id.ID);
    // A runtime that fails to answer gives an error and not `false`, so the reader can tell it
    // from a container that has stopped.
    if (!st.ok()) return st.status();
    // A container without a status counts as not running.
    bool running = *st && (*st)->state() == rt::CONTAINER_RUNNING;
    if (!running) {
      base::LogError("Container {} is not running (state={})", Quote(id.ID),
                     Quote(*st ? StateText((*st)->state()) : std::string()));
    }
    return running;
  };
}

// Does everything that can be refused first, the status lookup and the opening of the log, and
// returns a function that starts the stream. Such errors thus reach the caller as a status, before
// any output is sent.
base::Result<container::Runtime::LogStreamStart> CorvGenericRuntimeManager::PrepareContainerLogs(
    const v1::Pod& pod, const ContainerID& id, const v1::PodLogOptions& options) {
  UNICORV_ASSIGN_OR_RETURN(auto s, ContainerStatusForLogs(id));
  auto l = GetContainerInfoFromLabels(s->labels());
  auto a = GetContainerInfoFromAnnotations(s->annotations());
  std::string path = BuildFullContainerLogsPath(pod.ObjectMeta.UID, l.ContainerName, a.RestartCount);
  UNICORV_ASSIGN_OR_RETURN(std::unique_ptr<LogCursor> cursor, LogCursor::Open(path, options));
  // The extra shared pointer lets the lambda below be copied, which a captured unique_ptr would
  // prevent. Starting moves the cursor out, so the returned function must be called only once.
  auto shared = std::make_shared<std::unique_ptr<LogCursor>>(std::move(cursor));
  return LogStreamStart([shared, running = Running(id)](std::shared_ptr<base::http::DetachedStream> out,
                                                        std::shared_ptr<void> hold, const base::ShareOwner& owner) {
    StreamLogs(std::move(*shared), std::move(out), running, std::move(hold), {.owner = owner});
  });
}

// Runs no command on this thread: it asks the runtime to prepare the session and returns the URL
// where it is served. Only the stdin and tty flags go into the request; the unnamed ones are
// ignored.
base::Result<std::string> CorvGenericRuntimeManager::GetExec(const ContainerID& id,
                                                             const std::vector<std::string>& cmd, bool in, bool,
                                                             bool, bool tty) {
  rt::ExecRequest req;
  req.set_container_id(id.ID);
  for (auto& c : CommandText(cmd)) req.add_cmd(std::move(c));
  req.set_tty(tty);
  req.set_stdin(in);
  UNICORV_ASSIGN_OR_RETURN(auto resp, runtime_service_->Exec(req));
  return StreamingURL(resp.url());
}

// Works as GetExec does, for the container's main process, so there is no command to pass.
base::Result<std::string> CorvGenericRuntimeManager::GetAttach(const ContainerID& id, bool in, bool, bool,
                                                               bool tty) {
  rt::AttachRequest req;
  req.set_container_id(id.ID);
  req.set_stdin(in);
  req.set_tty(tty);
  UNICORV_ASSIGN_OR_RETURN(auto resp, runtime_service_->Attach(req));
  return StreamingURL(resp.url());
}

container::CommandOutput CorvGenericRuntimeManager::RunInContainer(const ContainerID& id,
                                                                   const std::vector<std::string>& cmd,
                                                                   container::Duration timeout) {
  // The caller's time limit goes to the runtime: a command that hangs must
  // not hold a hook or a probe for ever.
  auto r = runtime_service_->ExecSync(id.ID, CommandText(cmd), timeout);
  // All of stdout comes first and then all of stderr, so the order in which the two were written
  // is lost. The output is returned along with an error too.
  return {r.Stdout + r.Stderr, std::move(r.Err)};
}

void CorvGenericRuntimeManager::RecordContainerEvent(const v1::Pod& pod, const v1::Container& c,
                                                     const std::string& container_id, const std::string& type,
                                                     const std::string& reason, const std::string& message) {
  // Uses the manager's own recorder. The pre-stop hook calls RecordContainerEventOn directly
  // instead, with the copy it took.
  RecordContainerEventOn(*filtered_recorder_, pod, c, container_id, type, reason, message);
}

}  // namespace unicorv::pkg::corvlet::corvruntime
