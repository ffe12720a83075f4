// The node agent's single owner of its pods' volumes: the desired and the
// actual state of world, the populator that fills the desired state from
// the pod manager and the reconciler that drives the operation executor
// until the actual state matches. The rest of the agent sees only this:
// a pod's sync waits in WaitForAttachAndMount before its containers start,
// the containers' run options read GetMountedVolumesForPod, and the node
// status publishes GetVolumesInUse.
//
// Thread safety: every operation from any thread; the shared data lives in
// the two caches, which lock themselves.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "client/tools/record/event.h"
#include "pkg/corvlet/volumemanager/cache/actual_state_of_world.h"
#include "pkg/corvlet/volumemanager/cache/desired_state_of_world.h"
#include "pkg/corvlet/volumemanager/populator/populator.h"
#include "pkg/corvlet/volumemanager/reconciler/reconciler.h"
#include "pkg/corvlet/volumemanager/wake.h"

namespace unicorv::pkg::corvlet::volumemanager {

namespace v1 = ::unicorv::pkg::api::v1;
namespace volume = ::unicorv::pkg::volume;
namespace oe = ::unicorv::pkg::volume::util::operationexecutor;
namespace mount = ::unicorv::pkg::util::mount;

struct Options {
  bool controller_attach_detach_enabled = false;
  std::string node_name;
  std::string pods_dir;  // the agent's <root>/pods
  bool check_node_capabilities_before_mount = false;
  bool keep_terminated_pod_volumes = false;
  std::chrono::milliseconds wait_poll{300};  // the longest a waiter goes without a look
  std::chrono::milliseconds reconciler_period{100};
  std::chrono::milliseconds wait_timeout{std::chrono::seconds(123)};
};

struct Deps {
  populator::Deps pods;  // the pod manager, statuses, runtime, claim reads
  oe::GetNodeFunc get_node;
  const volume::VolumePluginMgr* plugins = nullptr;
  mount::Interface* mounter = nullptr;
  std::shared_ptr<client::tools::record::EventRecorder> recorder;
};

// A pod's mounted volumes by their name in the pod spec.
using VolumeMap = std::map<std::string, std::shared_ptr<volume::Mounter>>;

class VolumeManager {
 public:
  VolumeManager(Options o, Deps d);
  ~VolumeManager();

  std::vector<int64_t> GetExtraSupplementalGroupsForPod(const v1::Pod& pod) const;
  VolumeMap GetMountedVolumesForPod(const oe::UniquePodName& pod) const;
  // The attachable volumes pods need or whose devices are still mounted.
  std::vector<oe::UniqueVolumeName> GetVolumesInUse() const;
  void MarkVolumesAsReportedInUse(const std::vector<oe::UniqueVolumeName>& volumes);
  bool ReconcilerStatesHasBeenSynced() const { return reconciler_->StatesHasBeenSynced(); }
  // The populator and the reconciler on threads of their own, until `stop`
  // or Stop.
  void Run(std::function<bool()> sources_ready, std::stop_token stop);
  // Ends and joins the two loops and ends every wait for a pod's volumes;
  // the caches stay usable.
  void Stop();
  bool VolumeIsAttached(const oe::UniqueVolumeName& volume) const { return asw_->VolumeExists(volume); }
  // Until every volume of the pod's spec is mounted, the time-out, or Stop
  // (or the stop given to Run).
  base::Status WaitForAttachAndMount(const v1::Pod& pod) { return WaitForAttachAndMount(pod, o_.wait_timeout); }
  base::Status WaitForAttachAndMount(const v1::Pod& pod, std::chrono::milliseconds timeout);

  // For tests and benchmarks.
  cache::DesiredStateOfWorld& DesiredState() { return *dsw_; }
  cache::ActualStateOfWorld& ActualState() { return *asw_; }
  reconciler::Reconciler& Reconciler() { return *reconciler_; }
  populator::DesiredStateOfWorldPopulator& Populator() { return *populator_; }
  oe::OperationExecutor& Executor() { return *executor_; }

 private:
  std::vector<std::string> UnmountedVolumes(const v1::Pod& pod) const;
  void ActualStateChanged();

  Options o_;
  // The loops' sleeps, cut short by news; the waiters' count of changes to
  // the actual state (declared before the caches that call into them).
  Wake populator_wake_;
  Wake reconciler_wake_;
  mutable base::Mutex changed_mu_;
  base::CondVar changed_cv_;
  uint64_t changes_ GUARDED_BY(changed_mu_) = 0;
  const volume::VolumePluginMgr* plugins_;
  std::unique_ptr<cache::DesiredStateOfWorld> dsw_;
  std::unique_ptr<cache::ActualStateOfWorld> asw_;
  std::unique_ptr<oe::OperationExecutor> executor_;
  std::unique_ptr<populator::DesiredStateOfWorldPopulator> populator_;
  std::unique_ptr<reconciler::Reconciler> reconciler_;
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> follow_;
  std::vector<std::jthread> threads_;
};

}  // namespace unicorv::pkg::corvlet::volumemanager
