// One worker thread per pod UID, so work on one pod is serialised: each
// sync waits for a runtime view newer than the previous sync, and updates
// that arrive meanwhile are coalesced into one pending update in which a
// pending kill is never overwritten. UpdatePod never waits on a sync.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "client/tools/record/event.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/container/cache.h"
#include "pkg/corvlet/podworkers/work_queue.h"
#include "pkg/corvlet/types/types.h"

namespace unicorv::pkg::corvlet::podworkers {

namespace v1 = ::unicorv::pkg::api::v1;
using types::SyncPodType;

struct KillPodOptions {
  std::function<v1::PodStatus(const v1::Pod&, const container::PodStatus&)> PodStatusFunc;
  std::optional<int64_t> PodTerminationGracePeriodSecondsOverride;
};

struct UpdatePodOptions {
  std::shared_ptr<const v1::Pod> Pod;
  std::shared_ptr<const v1::Pod> MirrorPod;
  SyncPodType UpdateType = SyncPodType::Sync;
  std::function<void(const base::Status&)> OnCompleteFunc;
  std::shared_ptr<const KillPodOptions> KillOptions;
};

struct SyncPodOptions {
  std::shared_ptr<const v1::Pod> MirrorPod, Pod;
  SyncPodType UpdateType = SyncPodType::Sync;
  container::PodStatusPtr PodStatus;
  std::shared_ptr<const KillPodOptions> KillOptions;
};
using SyncPodFn = std::function<base::Status(const SyncPodOptions&)>;

class PodWorkers {
 public:
  struct Options {
    SyncPodFn sync;
    container::Cache* cache = nullptr;
    WorkQueue* queue = nullptr;
    std::shared_ptr<client::tools::record::EventRecorder> recorder;
    const base::clock::PassiveClock* clock = nullptr;
    base::clock::Duration back_off = std::chrono::seconds(10);
    base::clock::Duration resync = std::chrono::minutes(1);
  };
  explicit PodWorkers(Options o);
  // Ends every worker after the update it holds and waits for them.
  ~PodWorkers();

  void UpdatePod(UpdatePodOptions u);
  void ForgetWorker(const std::string& uid);
  void ForgetNonExistingPodWorkers(const std::set<std::string>& desired);

 private:
  struct Channel {
    std::optional<UpdatePodOptions> slot;
    bool closed = false;
    base::CondVar cv;
  };
  void Work(const std::string& uid, std::shared_ptr<Channel> ch, std::stop_token stop);
  void WrapUp(const std::string& uid, const base::Status& outcome);
  void Forget(const std::string& uid) REQUIRES(mu_);

  Options o_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Channel>> updates_ GUARDED_BY(mu_);
  std::map<std::string, bool> working_ GUARDED_BY(mu_);
  std::map<std::string, UpdatePodOptions> pending_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
  base::CondVar done_;
  std::stop_source stop_;
};

// Kills a pod through its worker and waits for the outcome for the grace
// period and a half (at least 10 s).
using KillPodFunc = std::function<base::Status(std::shared_ptr<const v1::Pod>, const v1::PodStatus&,
                                               std::optional<int64_t> grace_override)>;
KillPodFunc KillPodNow(PodWorkers* workers, std::shared_ptr<client::tools::record::EventRecorder> recorder,
                       base::clock::Duration unit = std::chrono::seconds(1));
// The wait of KillPodNow in seconds.
int64_t KillTimeoutSeconds(const v1::Pod& pod, std::optional<int64_t> grace_override);

}  // namespace unicorv::pkg::corvlet::podworkers
