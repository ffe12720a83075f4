// Run-once mode: the pods of the first manifest update are admitted,
// synced until their containers run (or they time out), and reported; the
// sync loop never starts.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "pkg/corvlet/corvlet.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet {
namespace {

using base::strings::Quote;
namespace format = ::unicorv::pkg::corvlet::util::format;

constexpr auto kManifestWait = std::chrono::seconds(1);
constexpr int kRetryLimit = 10;

bool IsPodRunning(const v1::Pod& pod, const container::PodStatus& status) {
  for (const auto& c : pod.Spec.Containers) {
    auto cs = status.FindContainerStatusByName(c.Name);
    if (!cs || cs->State != container::kContainerStateRunning) {
      base::LogInfo("Container {} for pod {} not running", Quote(c.Name), Quote(format::Pod(pod)));
      return false;
    }
  }
  return true;
}

}  // namespace

base::Status Corvlet::RunPodOnce(const pod::PodPtr& pod, std::chrono::milliseconds delay, std::stop_token stop) {
  std::string name = format::Pod(*pod);
  for (int retry = 0;; ++retry) {
    auto status = Runtime()->GetPodStatus(pod->ObjectMeta.UID, pod->ObjectMeta.Name, pod->ObjectMeta.Namespace);
    if (!status.ok()) {
      return base::Unavailable(fmt::format("Unable to get status for pod {}: {}", Quote(name), status.status().message()));
    }
    if (IsPodRunning(*pod, **status)) {
      base::LogInfo("pod {} containers running", Quote(name));
      return base::OkStatus();
    }
    base::LogInfo("pod {} containers not running: syncing", Quote(name));
    if (pod::IsStaticPod(*pod) && deps_.CorvClient) {
      base::LogInfo("Creating a mirror pod for static pod {}", Quote(name));
      if (auto st = pods_->CreateMirrorPod(*pod); !st.ok()) {
        base::LogError("Failed creating a mirror pod {}: {}", Quote(name), st.message());
      }
    }
    podworkers::SyncPodOptions o{.MirrorPod = pods_->GetMirrorPodByPod(*pod), .Pod = pod,
                                 .UpdateType = types::SyncPodType::Update, .PodStatus = *status};
    if (auto st = pod_runtime_->SyncNow(o); !st.ok()) {
      return base::Status(st.code(), fmt::format("error syncing pod {}: {}", Quote(name), st.message()));
    }
    if (retry >= kRetryLimit) {
      return base::DeadlineExceeded(
          fmt::format("timeout error: pod {} containers not running after {} retries", Quote(name), kRetryLimit));
    }
    base::LogInfo("pod {} containers synced, waiting for {}", Quote(name),
                  machinery::apis::meta::v1::Duration{std::chrono::nanoseconds(delay).count()}.String());
    if (!base::SleepFor(stop, delay)) return base::Cancelled("stopped");
    delay *= 2;
  }
}

base::Result<std::vector<RunPodResult>> Corvlet::RunOnce(std::stop_token stop, std::chrono::milliseconds first_delay) {
  if (!pod_runtime_) return base::FailedPrecondition("run-once mode needs a container runtime");
  UNICORV_RETURN_IF_ERROR(SetupDataDirs());
  MakeContainerLogsDir();

  // The first update of a manifest source (a file or a URL): the API
  // server's pods are no manifest, and its first, empty update may well
  // come before the file's.
  const auto deadline = std::chrono::steady_clock::now() + kManifestWait;
  std::optional<types::PodUpdate> u;
  do {
    u.reset();
    auto got = pod_config_->Updates().TakeUntil(deadline, &u);
    if (got != config::UpdateQueue::TakeStatus::kItem) return base::DeadlineExceeded("no pod manifest update after 1s");
  } while (u->Source == types::kApiserverSource);
  run_once_took_manifest_ = true;
  // A ready runtime starts its modules (the pod cgroups) first; a runtime
  // not ready yet fails the pods' status reads below. Not the pod loops:
  // their workers would sync the pods beside the pass, and both would
  // create the same containers.
  UpdateRuntimeUp(stop, false);
  base::LogInfo("processing manifest with {} pods", u->Pods.size());
  std::vector<RunPodResult> results;
  std::vector<pod::PodPtr> admitted;
  for (const auto& p : u->Pods) {
    pods_->UpdatePod(p);
    if (!admission_.Admit(p)) {
      results.push_back({p, base::OkStatus()});
      continue;
    }
    admitted.push_back(p);
  }
  base::LogInfo("Waiting for {} pods", admitted.size());
  // Each pod is reported as it finishes, not when the slowest is done.
  base::Mutex mu;
  base::CondVar arrived;
  std::deque<RunPodResult> finished;
  std::vector<std::string> failed;
  {
    std::vector<std::jthread> threads;
    for (const auto& p : admitted) {
      threads.emplace_back([&, p] {
        base::Status st = RunPodOnce(p, first_delay, stop);
        base::MutexLock l(mu);
        finished.push_back({p, st});
        arrived.NotifyOne();
      });
    }
    for (size_t got = 0; got < admitted.size(); ++got) {
      RunPodResult r;
      {
        base::MutexLock l(mu);
        while (finished.empty()) arrived.Wait(l);
        r = std::move(finished.front());
        finished.pop_front();
      }
      if (!r.Err.ok()) {
        base::LogInfo("failed to start pod {}: {}", Quote(format::Pod(*r.Pod)), r.Err.message());
        failed.push_back(format::Pod(*r.Pod));
      } else {
        base::LogInfo("started pod {}", Quote(format::Pod(*r.Pod)));
      }
      results.push_back(std::move(r));
    }
  }  // joins: every thread has handed over its result
  if (!failed.empty()) {
    base::LogInfo("finished processing {} pods", u->Pods.size());
    return base::UnknownError(fmt::format("error running pods: [{}]", fmt::join(failed, " ")));
  }
  base::LogInfo("{} pods started", u->Pods.size());
  base::LogInfo("finished processing {} pods", u->Pods.size());
  return results;
}

}  // namespace unicorv::pkg::corvlet
