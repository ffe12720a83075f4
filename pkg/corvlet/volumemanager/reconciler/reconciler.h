// The node's single driver of volume operations: every loop period it
// compares the desired with the actual state and asks the executor for what
// closes each gap (unmount what no pod wants, attach or confirm the
// controller's attach, mount or remount what pods want, unmount devices and
// detach what nobody uses). It never waits for an operation. Once the
// populator has seen every pod source it also rebuilds lost state from the
// pod directories (reconstruct.cc), at most once per sync period.
//
// Thread safety: Run, its passes and rebuilds on one thread;
// StatesHasBeenSynced from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "pkg/corvlet/volumemanager/wake.h"
#include "pkg/corvlet/volumemanager/cache/actual_state_of_world.h"
#include "pkg/corvlet/volumemanager/cache/desired_state_of_world.h"
#include "pkg/volume/util/operationexecutor/operation_generator.h"

namespace unicorv::pkg::corvlet::volumemanager::reconciler {

namespace oe = ::unicorv::pkg::volume::util::operationexecutor;
namespace volume = ::unicorv::pkg::volume;
namespace mount = ::unicorv::pkg::util::mount;

struct Options {
  bool controller_attach_detach_enabled = false;
  std::chrono::milliseconds loop_sleep{100};
  std::chrono::milliseconds sync_duration{std::chrono::minutes(3)};
  std::chrono::milliseconds wait_for_attach_timeout{std::chrono::minutes(10)};
  std::string node_name;
  std::string pods_dir;
  const base::clock::PassiveClock* clock = nullptr;  // null: the real clock
};

struct Deps {
  cache::DesiredStateOfWorld* dsw = nullptr;
  cache::ActualStateOfWorld* asw = nullptr;
  std::function<bool()> populator_has_added_pods;
  oe::OperationExecutor* executor = nullptr;
  mount::Interface* mounter = nullptr;
  const volume::VolumePluginMgr* plugins = nullptr;
  oe::GetNodeFunc get_node;  // null: rebuilt volumes get no device path
  Wake* wake = nullptr;      // null: each sleep lasts loop_sleep
};

// A volume directory found under the pods directory.
struct PodVolume {
  oe::UniquePodName pod_name;
  std::string volume_spec_name;
  std::string mount_path;
  std::string plugin_name;
};

class Reconciler {
 public:
  Reconciler(Options o, Deps d) : o_(std::move(o)), d_(std::move(d)) {}

  void Run(std::stop_token stop);
  bool StatesHasBeenSynced() const { return synced_.load(); }

  // One pass: the three sweeps, then a rebuild when allowed and due.
  void Pass(bool allow_rebuild);
  void Reconcile();
  // The rebuild from disk and its time stamp.
  void Sync();
  // Stamps the end of a rebuild; StatesHasBeenSynced is true from then on.
  void UpdateLastSyncTime();

 private:
  void SyncStates();
  struct Reconstructed {
    oe::UniqueVolumeName volume_name;
    oe::UniquePodName pod_name;
    oe::SpecPtr spec;
    std::string outer_volume_spec_name;
    std::shared_ptr<const api::v1::Pod> pod;
    bool plugin_is_attachable = false;
    std::string device_path;
    std::shared_ptr<volume::Mounter> mounter;
  };
  base::Result<Reconstructed> ReconstructVolume(const PodVolume& v) const;
  void UpdateStates(std::map<oe::UniqueVolumeName, Reconstructed>& volumes);
  const base::clock::PassiveClock& Clock() const;

  Options o_;
  Deps d_;
  std::optional<base::clock::Time> last_sync_;  // the reconciler's thread only
  std::atomic<bool> synced_{false};
};

// The volume directories under `pods_dir`: <pod uid>/volumes/<escaped
// plug-in>/<volume>; unreadable pod and plug-in directories are logged and
// skipped; a link in place of a pod directory is not followed.
base::Result<std::vector<PodVolume>> GetVolumesFromPodDir(const std::string& pods_dir);

}  // namespace unicorv::pkg::corvlet::volumemanager::reconciler
