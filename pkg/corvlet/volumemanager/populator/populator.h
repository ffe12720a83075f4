// Keeps the desired state of world in step with the pods the agent runs:
// every pass adds the volumes of each active pod (a claim becomes the
// persistent volume bound to it) and removes the volumes of pods that left
// the pod manager or terminated, once the runtime shows none of their
// containers running. The runtime listing is the costly call: at most one
// per 2 s, and a failed one waits out the same window before the next try.
//
// Thread safety: Run and its passes on one thread; ReprocessPod and
// HasAddedPods from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "pkg/corvlet/volumemanager/wake.h"
#include "base/mutex.h"
#include "pkg/corvlet/volumemanager/cache/desired_state_of_world.h"

namespace unicorv::pkg::corvlet::volumemanager::populator {

namespace v1 = ::unicorv::pkg::api::v1;
namespace oe = ::unicorv::pkg::volume::util::operationexecutor;

inline constexpr char kVolumeGidAnnotationKey[] = "pv.beta.corvane.internal/gid";

// A pod the runtime runs, with how many of its containers run.
struct RunningPod {
  std::string ID;
  size_t Containers = 0;
};

struct Deps {
  std::function<std::vector<std::shared_ptr<v1::Pod>>()> get_pods;
  std::function<std::shared_ptr<v1::Pod>(const std::string& uid)> get_pod_by_uid;
  std::function<std::optional<v1::PodStatus>(const std::string& uid)> get_pod_status;
  std::function<base::Result<std::vector<RunningPod>>()> running_pods;
  std::function<base::Result<v1::PersistentVolumeClaim>(const std::string& ns, const std::string& name)> get_claim;
  std::function<base::Result<v1::PersistentVolume>(const std::string& name)> get_volume;
  bool keep_terminated_pod_volumes = false;
  std::chrono::milliseconds loop_sleep{100};
  std::chrono::milliseconds get_pod_status_retry{2000};
  const base::clock::PassiveClock* clock = nullptr;  // null: the real clock
  Wake* wake = nullptr;                 // null: each sleep lasts loop_sleep
  std::function<void()> added;          // a pass put a pod's volumes in; may be null
};

class DesiredStateOfWorldPopulator {
 public:
  DesiredStateOfWorldPopulator(Deps deps, cache::DesiredStateOfWorld* dsw);

  bool HasAddedPods() const { return has_added_pods_.load(); }
  // The pod's volumes are added again (fresh specs) in the next pass.
  void ReprocessPod(const oe::UniquePodName& pod);
  // Passes every loop period: until one pass that began with every source
  // ready, then HasAddedPods, then on until `stop`.
  void Run(std::function<bool()> sources_ready, std::stop_token stop);

  // One pass (the loop's body).
  void Pass();

 private:
  bool Sleep(std::stop_token stop);
  void FindAndAddNewPods();
  void FindAndRemoveDeletedPods();
  bool IsPodTerminated(const v1::Pod& pod) const;
  void ProcessPodVolumes(const std::shared_ptr<v1::Pod>& pod);
  struct CreatedSpec {
    oe::SpecPtr spec;
    std::string gid;
  };
  base::Result<CreatedSpec> CreateVolumeSpec(const v1::Volume& volume, const std::string& ns) const;
  // The claim's bound volume and the claim's UID; an unbound claim fails.
  struct BoundClaim {
    std::string volume_name;
    std::string claim_uid;
  };
  base::Result<BoundClaim> GetPVCExtractPV(const std::string& ns, const std::string& claim_name) const;
  // The bound volume as a spec, with its group id; a volume bound to another
  // claim fails.
  base::Result<CreatedSpec> GetPVSpec(const std::string& pv_name, bool read_only, const std::string& claim_uid) const;
  bool PodPreviouslyProcessed(const oe::UniquePodName& pod) const;
  void MarkPodProcessed(const oe::UniquePodName& pod);
  void DeleteProcessedPod(const oe::UniquePodName& pod);
  const base::clock::PassiveClock& Clock() const;

  Deps d_;
  cache::DesiredStateOfWorld* dsw_;
  mutable base::SharedMutex processed_mu_;
  std::map<oe::UniquePodName, bool> processed_ GUARDED_BY(processed_mu_);
  // Last runtime listing tried (successful or not); the pass thread only.
  std::optional<base::clock::Time> last_listing_;
  std::atomic<bool> has_added_pods_{false};
};

}  // namespace unicorv::pkg::corvlet::volumemanager::populator
