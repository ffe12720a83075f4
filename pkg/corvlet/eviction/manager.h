// The eviction manager: every monitoring period it observes the signals,
// decides which thresholds are met, publishes the node's pressure
// conditions, reclaims node-level disk resources and, when that is not
// enough, evicts the one pod ranked worst for the starved resource. It also
// refuses new pods while the node is under pressure.
//
// Passes never overlap. A failed image file system check still evaluates
// the memory thresholds, and the observations are taken again after a
// node-level reclaim before any pod is evicted.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "client/tools/record/event.h"
#include "pkg/corvlet/eviction/evaluate.h"
#include "pkg/corvlet/eviction/memcg_notifier.h"
#include "pkg/corvlet/eviction/rank.h"
#include "pkg/corvlet/lifecycle/admission.h"

namespace unicorv::pkg::corvlet::eviction {

struct Config {
  std::chrono::nanoseconds PressureTransitionPeriod = std::chrono::minutes(5);
  int64_t MaxPodGracePeriodSeconds = 0;
  std::vector<Threshold> Thresholds;
  // With the kernel's memory notifications on, a "memory.available"
  // threshold also wakes a pass when the usage of the memory cgroup at
  // MemoryCgroupRoot crosses its level. Off (or no root): passes only
  // every period.
  bool KernelMemcgNotification = false;
  std::string MemoryCgroupRoot;
  // Each pass also evicts the pods whose empty-dir volumes or containers'
  // writable layers use more than their limits.
  bool LocalStorageCapacityIsolation = false;
};

using KillPodFunc = std::function<base::Status(const v1::Pod&, const v1::PodStatus&, std::optional<int64_t>)>;
using ActivePodsFunc = std::function<std::vector<std::shared_ptr<const v1::Pod>>()>;
using PodCleanedUpFunc = std::function<bool(const v1::Pod&)>;

class DiskInfoProvider {
 public:
  virtual ~DiskInfoProvider() = default;
  virtual base::Result<bool> HasDedicatedImageFs() = 0;
};

class Manager final : public lifecycle::PodAdmitHandler {
 public:
  struct Deps {
    SummaryProvider* summary = nullptr;
    KillPodFunc kill;
    ImageGC* images = nullptr;
    ContainerGC* containers = nullptr;
    std::shared_ptr<client::tools::record::EventRecorder> recorder;
    v1::ObjectReference node_ref;
    base::clock::Clock* clock = nullptr;
    // Critical pods are admitted under pressure, and critical static pods
    // never evicted; null: no pod is critical or static.
    std::function<bool(const v1::Pod&)> critical;
    std::function<bool(const v1::Pod&)> is_static;
  };
  Manager(Config config, Deps deps);
  ~Manager();

  // The monitoring loop on a thread of its own until `stop`.
  void Start(DiskInfoProvider* disk, ActivePodsFunc active, PodCleanedUpFunc cleaned, CapacityProvider* capacity,
             std::chrono::nanoseconds period, std::stop_token stop);
  // One pass; the pods it evicted.
  std::vector<std::shared_ptr<const v1::Pod>> Synchronize(DiskInfoProvider* disk, const ActivePodsFunc& active,
                                                          CapacityProvider* capacity);

  bool IsUnderMemoryPressure();
  bool IsUnderDiskPressure();
  lifecycle::PodAdmitResult Admit(const lifecycle::PodAdmitAttributes& attrs) override;

 private:
  bool ReclaimNodeLevelResources(const std::string& resource, SignalObservations& obs) REQUIRES(pass_mu_);
  // Local storage over its limits (local_storage.cc): the pods evicted.
  std::vector<std::shared_ptr<const v1::Pod>> LocalStorageEviction(
      const std::vector<std::shared_ptr<const v1::Pod>>& pods);
  bool EmptyDirLimitEviction(const stats::PodStats& stats, const v1::Pod& pod);
  bool ContainerOverlayLimitEviction(const stats::PodStats& stats, const v1::Pod& pod);
  // False for a critical static pod, which stays; else the kill is asked.
  bool EvictPod(const v1::Pod& pod, std::string_view resource, const std::string& message);
  bool CriticalStatic(const v1::Pod& pod) const;
  void WaitForPodsCleanup(const PodCleanedUpFunc& cleaned, const std::vector<std::shared_ptr<const v1::Pod>>& pods,
                          std::stop_token stop);

  const Config config_;
  Deps deps_;
  base::Mutex pass_mu_;  // one pass at a time
  base::SharedMutex mu_;
  std::vector<std::string> node_conditions_ GUARDED_BY(mu_);
  NodeConditionsObservedAt conditions_observed_at_ GUARDED_BY(mu_);
  ThresholdsObservedAt thresholds_first_observed_at_ GUARDED_BY(mu_);
  std::vector<Threshold> thresholds_met_ GUARDED_BY(mu_);
  SignalObservations last_observations_ GUARDED_BY(mu_);
  std::optional<bool> dedicated_image_fs_ GUARDED_BY(pass_mu_);
  std::map<std::string, RankFunc> rank_ GUARDED_BY(pass_mu_);
  std::map<std::string, std::vector<NodeReclaimFunc>> reclaim_ GUARDED_BY(pass_mu_);
  void StartMemoryThresholdNotifiers(const SignalObservations& obs) REQUIRES(pass_mu_);
  bool notifiers_started_ GUARDED_BY(pass_mu_) = false;
  std::function<void()> resync_;  // set by Start before its loop runs
  std::stop_source loop_stop_;     // the run's stop, for the notifiers
  std::vector<std::unique_ptr<MemCGThresholdNotifier>> notifiers_ GUARDED_BY(pass_mu_);
  std::jthread loop_;
};

}  // namespace unicorv::pkg::corvlet::eviction
