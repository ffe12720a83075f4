// The status manager: the agent's one road for pod statuses to the API
// server. Callers hand it the status they want a pod to have; it keeps the
// latest per pod with a version, and one writer at a time (turns on the
// periodic pool, no thread while idle) writes changed statuses at once
// through a queue of 1000 and every sync period (10 s) in
// a batch that also catches statuses the API server drifted from. A pod
// being deleted whose resources are reclaimed is then deleted with grace
// period 0 and a UID precondition.
//
// Thread safety: setters take the status lock for writing; the pod
// manager's lock is taken after it. API calls are made without the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "client/corvane/clientset.h"
#include "machinery/util/wait/periodic.h"
#include "pkg/corvlet/pod/pod_manager.h"
#include "pkg/corvlet/status/status_store.h"
#include "base/serial_turns.h"

namespace unicorv::pkg::corvlet::status {

namespace v1 = ::unicorv::pkg::api::v1;

inline constexpr size_t kStatusQueueRoom = 1000;
inline constexpr std::chrono::seconds kSyncPeriod{10};

// Whether a pod's containers, volumes and cgroup are all gone.
using PodResourcesAreReclaimed = std::function<bool(const v1::Pod&, const v1::PodStatus&)>;

struct VersionedPodStatus {
  v1::PodStatus status;
  uint64_t version = 0;
  std::string pod_name, pod_namespace;
};

class Manager : public StatusStore {
 public:
  // `client` may be null: statuses are then only cached. `clock` times the
  // batches and outlives this.
  Manager(std::shared_ptr<client::corvane::Clientset> client, pod::Manager* pods, PodResourcesAreReclaimed reclaimed,
          std::chrono::milliseconds sync_period = kSyncPeriod,
          base::clock::Clock& clock = base::clock::RealClock::Get());
  ~Manager() override;

  // Starts the syncing, which ends with `stop` or the destructor (which
  // waits for a write under way).
  void Start(std::stop_token stop);

  std::optional<v1::PodStatus> GetPodStatus(const std::string& uid) const override;
  void SetPodStatus(const v1::Pod& pod, const v1::PodStatus& status) override;
  void SetContainerReadiness(const std::string& pod_uid, const std::string& container_id, bool ready);
  void TerminatePod(const v1::Pod& pod);
  // The runtime cannot tell what runs: every ready container of a pod that
  // has not finished is not ready (and so the pod), until a sync of the pod
  // finds it running again.
  void SetContainersNotReady();
  void RemoveOrphanedStatuses(const std::map<std::string, bool>& pod_uids);

  // For tests: the version cached for `uid` (0 when none) and the number
  // of requests queued.
  uint64_t VersionOf(const std::string& uid) const;
  size_t Queued() const;

  // One batch, on the caller's thread (the syncing's work).
  void SyncBatch();

 private:
  struct Request {
    std::string uid;
    VersionedPodStatus status;
  };
  bool UpdateStatusInternal(const v1::Pod& pod, v1::PodStatus status, bool force) REQUIRES(mu_);
  void SyncPod(const std::string& uid, const VersionedPodStatus& status);
  bool NeedsUpdate(const std::string& uid, const VersionedPodStatus& status) const;
  bool NeedsReconcile(const std::string& uid, const v1::PodStatus& status) const;
  bool CanBeDeleted(const v1::Pod& pod, const v1::PodStatus& status) const;
  void DeletePodStatus(const std::string& uid);
  // One request from the queue, then the batch if it is due; true when
  // more requests wait.
  bool Turn(std::stop_token stop);

  std::shared_ptr<client::corvane::Clientset> client_;
  pod::Manager* pods_;
  PodResourcesAreReclaimed reclaimed_;
  const std::chrono::milliseconds sync_period_;
  base::clock::Clock& clock_;

  mutable base::SharedMutex mu_;
  std::map<std::string, VersionedPodStatus> statuses_ GUARDED_BY(mu_);

  mutable base::Mutex queue_mu_;
  std::deque<Request> queue_ GUARDED_BY(queue_mu_);

  // Only the turns touch these.
  std::map<std::string, uint64_t> api_status_versions_;

  std::stop_source own_stop_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> forward_;
  std::atomic<bool> batch_due_{false};
  std::unique_ptr<base::SerialTurns> turns_ GUARDED_BY(queue_mu_);  // set once, by Start
  std::unique_ptr<machinery::util::wait::Periodic> batch_;        // marks the batch due
};

// Times truncated to seconds, long terminated messages cut, container
// statuses sorted by name and init statuses into spec order.
v1::PodStatus NormalizeStatus(const v1::Pod& pod, v1::PodStatus status);

}  // namespace unicorv::pkg::corvlet::status
