// Work on each pod (by UID) is serialised: one sync at a time per pod, each
// waiting for a runtime view newer than the pod's previous sync, and
// updates that arrive meanwhile are coalesced into one pending update in
// which a pending kill is never overwritten (a later kill's caller hears
// the pending kill's outcome). UpdatePod never waits on a
// sync. A pod holds no thread of its own: its wait for the status cache is
// a callback, and its syncs run on the workers' pool, whose threads follow
// the syncs under way (at most Options::max_threads), not the pods.
//
// Those threads are shared out by whose pod a sync is for (its namespace;
// container::PodShareOwner): a namespace holds at most an eighth of them, a
// quarter is kept for the cluster's own and the node's static pods, and the
// last of what the others share is for a namespace with few syncs under way
// (base::ShareBounds::FairPool). A sync past its namespace's room waits for
// a place, holding no thread, behind the others of its namespace. A sync
// may wait long on its pod (a stop waits for its pre-stop hooks up to the
// grace period the pod's owner chose), so the syncs of a few namespaces
// never hold every other pod's back.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/shares.h"
#include "base/status.h"
#include "base/worker_pool.h"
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

// The outcome handed to OnCompleteFunc of an update that was never synced:
// its pod's worker was forgotten, or the workers stopped. No sync ran, so
// it is no failed sync either.
inline constexpr base::ErrorKind kErrNotSynced{base::Code::kCancelled, "the update was not synced"};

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
    size_t max_threads = 64;  // syncs under way at once; the others queue
  };
  // The bounds the threads are shared out by.
  static base::ShareBounds PlaceBounds(size_t max_threads);
  explicit PodWorkers(Options o);
  // Close, then waits for the syncs under way.
  ~PodWorkers();

  // Takes no more updates; a turn still queued (or a pod still waiting for
  // a newer status) syncs nothing, so an end waits for the syncs under way
  // only, not for every pod's.
  void Close();

  void UpdatePod(UpdatePodOptions u);
  void ForgetWorker(const std::string& uid);
  void ForgetNonExistingPodWorkers(const std::set<std::string>& desired);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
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
