/*
 * Kills pods, runs their post-start and pre-stop hooks, and records an event per container as a
 * pod moves through its life. A kill runs the pre-stop hooks first, for at most the grace period
 * when they have a task of their own, then stops the systemd unit and at last takes down the
 * network. Hooks of one pod run side by side on a shared pool and their errors are joined into one
 * status. Events depend on the refs kept for the containers, so they have to be sent while those
 * refs are still set. A counter under a lock tracks pre-stop tasks that are still going.
 */
#include <fmt/format.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "base/log.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "machinery/util/errors/errors.h"
#include "pkg/corvlet/container/helpers.h"
#include "pkg/corvlet/container/pools.h"
#include "pkg/corvlet/rkt/pod_lifecycle.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet::rkt {
namespace {

using base::strings::Quote;
namespace errs = ::unicorv::machinery::util::errors;

// With quick answers, the app is looked at up to eleven times: at once, then every half second up
// to and including the fifth second.
constexpr std::chrono::seconds kPostStartWait{5};
constexpr std::chrono::milliseconds kPostStartPoll{500};

// The grace period of a deletion under way wins over the one in the spec. Anything below 2 seconds
// becomes 2, so unset, 0 and 1 all give 2, while 30 goes through WaitableGracePeriod.
int64_t GracePeriod(const v1::Pod& pod) {
  int64_t g = 0;
  if (pod.ObjectMeta.DeletionGracePeriodSeconds) {
    g = *pod.ObjectMeta.DeletionGracePeriodSeconds;
  } else if (pod.Spec.TerminationGracePeriodSeconds) {
    g = *pod.Spec.TerminationGracePeriodSeconds;
  }
  return g < 2 ? 2 : container::WaitableGracePeriod(g);
}

}  // namespace

// Containers whose ID can't be parsed or that have no ref are logged and skipped, so one bad entry
// doesn't cost the others their event. The failure status is read for "Failed" only; other callers
// pass an OK status.
void PodLifecycle::GenerateEvents(const container::Pod& runtime_pod, const std::string& reason,
                             const base::Status& failure) {
  for (const auto& c : runtime_pod.Containers) {
    auto id = ParseContainerID(c->ID);
    if (!id.ok()) {
      base::LogWarning("Invalid container ID {}", Quote(c->ID.String()));
      continue;
    }
    auto ref = core_.o.refs ? core_.o.refs->GetRef(c->ID) : nullptr;
    if (!ref) {
      base::LogWarning("No ref for container {}", Quote(c->ID.String()));
      continue;
    }
    std::string short_id = id->uuid.substr(0, 8);
    std::string type = "Normal", msg;
    if (reason == "Created") {
      msg = fmt::format("Created with rkt id {}", short_id);
    } else if (reason == "Started") {
      msg = fmt::format("Started with rkt id {}", short_id);
    } else if (reason == "Failed") {
      type = "Warning";
      msg = fmt::format("Failed to start with rkt id {} with error {}", short_id, failure.message());
    } else if (reason == "Killing") {
      msg = fmt::format("Killing with rkt id {}", short_id);
    } else {
      base::LogError("rkt: Unexpected event {}", Quote(reason));
      continue;
    }
    if (core_.o.recorder) core_.o.recorder->Event(machinery::runtime::Object::From(*ref), type, reason, msg);
  }
}

// The caller has to make sure that c has a PostStart handler, as it is dereferenced without a
// check. The result decides whether RunPod keeps the pod.
base::Status PodLifecycle::RunPostStartHook(const container::ContainerID& id, const v1::Pod& pod, const v1::Container& c) {
  std::string pod_text = util::format::Pod(pod);
  UNICORV_V(4)("rkt: Running post-start hook for container {} of pod {}", Quote(c.Name), Quote(pod_text));
  auto cid = ParseContainerID(id);
  if (!cid.ok()) return base::InvalidArgument(fmt::format("cannot parse container ID {}", id.String()));
  // The app must run before its hook does.
  auto until = std::chrono::steady_clock::now() + kPostStartWait;
  // Set ahead as the outcome for when the loop ends without an answer, at the time limit or on a
  // stop request; the other exits overwrite it.
  base::Status wait = base::DeadlineExceeded("timed out waiting for the condition");
  while (true) {
    v1alpha::InspectPodRequest req;
    req.set_id(cid->uuid);
    auto resp = core_.apisvc->InspectPod(req, core_.RequestDeadline());
    if (!resp.ok()) {
      wait = base::Unavailable(fmt::format("failed to inspect rkt pod {} for pod {}", Quote(cid->uuid), Quote(pod_text)));
      break;
    }
    const v1alpha::App* app = nullptr;
    for (const auto& a : resp->pod().apps()) {
      if (a.name() == cid->appName) app = &a;
    }
    if (!app) {
      wait = base::NotFound(fmt::format("failed to find container {} in rkt pod {}", Quote(cid->appName), Quote(cid->uuid)));
      break;
    }
    if (app->state() == v1alpha::APP_STATE_RUNNING) {
      wait = base::OkStatus();
      break;
    }
    // A last look when the limit is reached, as a poll makes one.
    auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    // The last nap is cut to the time left: with 200 ms to go it sleeps 200 ms, not 500.
    auto nap = std::min<std::chrono::steady_clock::duration>(kPostStartPoll, until - now);
    if (!base::SleepFor(core_.stop.get_token(), nap)) break;
  }
  if (!wait.ok()) {
    // Whatever ended the wait, even an app that wasn't found, comes back as DeadlineExceeded; the
    // real cause is in the message alone.
    return base::DeadlineExceeded(
        fmt::format("rkt: Pod {} doesn't become running in {}s: {}", Quote(pod_text), kPostStartWait.count(),
                    wait.message()));
  }
  auto out = runner_.Run(id, pod, c, *c.Lifecycle->PostStart);
  if (!out.Error.ok()) {
    if (auto ref = core_.o.refs ? core_.o.refs->GetRef(id) : nullptr; ref && core_.o.recorder) {
      core_.o.recorder->Event(machinery::runtime::Object::From(*ref), "Warning", "FailedPostStartHook", out.Message);
    } else {
      base::LogWarning("No ref for container {}", Quote(id.String()));
    }
  }
  return out.Error;
}

// Unlike the post-start hook, this one doesn't wait for the app to be running. Here too the caller
// has checked that the handler exists.
base::Status PodLifecycle::RunPreStopHook(const container::ContainerID& id, const v1::Pod& pod, const v1::Container& c) {
  UNICORV_V(4)("rkt: Running pre-stop hook for container {} of pod {}", Quote(c.Name), Quote(util::format::Pod(pod)));
  auto out = runner_.Run(id, pod, c, *c.Lifecycle->PreStop);
  if (!out.Error.ok()) {
    if (auto ref = core_.o.refs ? core_.o.refs->GetRef(id) : nullptr; ref && core_.o.recorder) {
      core_.o.recorder->Event(machinery::runtime::Object::From(*ref), "Warning", "FailedPreStopHook", out.Message);
    } else {
      base::LogWarning("No ref for container {}", Quote(id.String()));
    }
  }
  return out.Error;
}

// Collects one closure per container that has the wanted hook and is found in the runtime pod,
// then runs them together. An unknown type adds one error per container and runs nothing.
base::Status PodLifecycle::RunLifecycleHooks(const v1::Pod& pod, const container::Pod& runtime_pod,
                                        const std::string& type) {
  std::string pod_text = util::format::Pod(pod);
  base::Mutex mu;
  std::vector<errs::Error> errors;
  std::vector<std::function<void()>> runs;
  for (const auto& c : pod.Spec.Containers) {
    bool post = type == "post-start", pre = type == "pre-stop";
    if (!post && !pre) {
      errors.push_back(base::InvalidArgument(fmt::format("Unrecognized lifecycle hook type {} for container {} in pod {}",
                                                         Quote(type), Quote(c.Name), Quote(pod_text))));
      continue;
    }
    if (!c.Lifecycle || (post && !c.Lifecycle->PostStart) || (pre && !c.Lifecycle->PreStop)) continue;
    auto rc = runtime_pod.FindContainerByName(c.Name);
    if (!rc) continue;
    container::ContainerID id = rc->ID;
    // The closure refers to this call's lock, error list and text and to the caller's pod, so all
    // closures have to be done before this method returns.
    runs.push_back([this, &mu, &errors, &pod, &c, id, post, type, &pod_text] {
      base::Status st = post ? RunPostStartHook(id, pod, c) : RunPreStopHook(id, pod, c);
      if (!st.ok()) {
        base::LogError("rkt: Failed to run {} hook for container {} of pod {}: {}", type, Quote(c.Name),
                       Quote(pod_text), st.message());
      } else {
        UNICORV_V(4)("rkt: {} hook completed successfully for container {} of pod {}", type, Quote(c.Name),
                     Quote(pod_text));
      }
      if (st.ok()) return;
      // Hooks may fail at the same time on different threads, so the list is extended under the
      // lock.
      base::MutexLock l(mu);
      errors.push_back(st);
    });
  }
  container::RunAll(container::HookPool(), std::move(runs));
  return errs::NewAggregate(errors).ToStatus();
}

void PodLifecycle::WaitPreStopHooks(const v1::Pod& pod, const container::Pod& running) {
  int64_t grace = GracePeriod(pod);
  // The hooks run on a task of their own that keeps its own copies, so a
  // hook past the grace period may go on after the kill has moved on.
  auto state = std::make_shared<std::promise<void>>();
  auto done = state->get_future();
  auto p = std::make_shared<v1::Pod>(pod);
  auto r = std::make_shared<container::Pod>(running);
  {
    // Counted before the task is handed over. If the task did this itself, WaitTasks could see
    // zero while it was still queued.
    std::lock_guard<std::mutex> l(tasks_mu_);
    ++tasks_;
  }
  auto wait = [this, state, p, r] {
    auto st = RunLifecycleHooks(*p, *r, "pre-stop");
    if (!st.ok()) {
      base::LogError("rkt: Some pre-stop hooks failed for pod {}: {}", Quote(util::format::Pod(*p)), st.message());
    }
    state->set_value();
    // The count drops as the task's last use of this object, and the notify happens under the
    // lock, so a waiter can't go on and destroy the object while the task still needs it.
    std::lock_guard<std::mutex> l(tasks_mu_);
    if (--tasks_ == 0) tasks_cv_.notify_all();
  };
  if (!container::SubmitHook(container::PodShareOwner(pod), wait)) {
    // No room for the pod's namespace, or a full queue: the hooks run here,
    // each within its own limit; the grace period is not waited on top of
    // them.
    wait();
    return;
  }
  // Running out of time is just logged. The kill goes on, and the task finishes with its own
  // copies of the pod.
  if (done.wait_for(std::chrono::seconds(grace)) == std::future_status::timeout) {
    UNICORV_V(2)("rkt: Some pre-stop hooks did not complete in {} seconds for pod {}", grace,
                 Quote(util::format::Pod(pod)));
  }
}

// Covers the tasks counted so far; a kill begun after this returns needs another wait.
void PodLifecycle::WaitTasks() {
  std::unique_lock<std::mutex> l(tasks_mu_);
  tasks_cv_.wait(l, [this] { return tasks_ == 0; });
}

// The pod may be null when just the running containers are known: then no pre-stop hooks run and
// the stop is given 2 seconds of grace. A pod without running containers counts as already killed
// and gives OK.
base::Status PodLifecycle::KillPod(const v1::Pod* pod, const container::Pod& running, std::optional<int64_t>) {
  UNICORV_V(4)("Rkt is killing pod: name {}.", Quote(running.Name));
  if (running.Containers.empty()) {
    UNICORV_V(4)("rkt: Pod {} is already being killed, no action will be taken", Quote(running.Name));
    return base::OkStatus();
  }
  if (pod) WaitPreStopHooks(*pod, running);
  // The first container stands for the whole pod, since the unit is named after the UUID part of
  // its ID.
  auto cid = ParseContainerID(running.Containers.front()->ID);
  if (!cid.ok()) {
    base::LogError("rkt: Failed to get rkt uuid of the pod {}: {}", Quote(running.Name), cid.status().message());
    return cid.status();
  }
  std::string unit = MakePodServiceFileName(cid->uuid);
  std::string file = core_.ServiceFilePath(unit);
  // Has to come before the refs are cleared, because GenerateEvents looks each ref up and would
  // skip the containers.
  GenerateEvents(running, "Killing", base::OkStatus());
  if (core_.o.refs) {
    for (const auto& c : running.Containers) core_.o.refs->ClearRef(c->ID);
  }
  // The stop takes the unit's stop time-out at most; the wait allows that
  // and the request time on top.
  int64_t grace = pod ? GracePeriod(*pod) : 2;
  auto result = core_.systemd->StopUnit(unit, "replace", core_.RequestDeadline() + std::chrono::seconds(grace),
                                   core_.stop.get_token());
  base::Status st = result.status();
  if (result.ok() && *result != "done") st = base::UnknownError(fmt::format("invalid result: {}", *result));
  // Returning here leaves the network alone, so a pod that may still be running keeps it.
  if (!st.ok()) {
    base::LogError("rkt: Failed to stop unit {}: {}", Quote(unit), st.message());
    return st;
  }
  // The details are taken from the unit's file, not from the pod, so this also works when the pod
  // is null.
  if (auto n = network_.CleanupPodNetworkFromServiceFile(file); !n.ok()) {
    base::LogError("rkt: failed to tear down network for unit {}: {}", Quote(unit), n.message());
    return n;
  }
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvlet::rkt
