// Keeps the desired state in step with the pods when informer events were
// missed: every loop it drops the pods that are gone (or terminated on a node
// that does not keep their volumes, or re-created under a new UID), and at
// most every list-retry period it adds every active pod again.
//
// Thread safety: Run on one thread; the desired state has its own lock.
#pragma once

#include <stop_token>

#include "base/clock/clock.h"
#include "client/listers/core/v1/listers.h"
#include "machinery/util/wait/periodic.h"
#include "pkg/controller/volume/attachdetach/cache/desired_state_of_world.h"

namespace unicorv::pkg::controller::volume::attachdetach::populator {

struct Options {
  base::clock::Duration loop_sleep = std::chrono::minutes(1);
  base::clock::Duration list_pods_retry = std::chrono::minutes(3);
  base::clock::Clock* clock = nullptr;  // null: the real one
};

class DesiredStateOfWorldPopulator {
 public:
  DesiredStateOfWorldPopulator(Options o, client::listers::core::v1::PodLister pods, cache::DesiredStateOfWorld* dsw,
                               const pkg::volume::VolumePluginMgr* plugins,
                               client::listers::core::v1::PersistentVolumeClaimLister claims,
                               client::listers::core::v1::PersistentVolumeLister volumes);
  void Run(std::stop_token stop);
  // The same passes on the clock's timers, until `stop` or the handle goes.
  std::unique_ptr<machinery::util::wait::Periodic> Start(std::stop_token stop);
  // One pass (tests).
  void Populate();

 private:
  void FindAndRemoveDeletedPods();
  void FindAndAddActivePods();

  const Options options_;
  base::clock::Clock* const clock_;
  client::listers::core::v1::PodLister pods_;
  cache::DesiredStateOfWorld* dsw_;
  const pkg::volume::VolumePluginMgr* plugins_;
  client::listers::core::v1::PersistentVolumeClaimLister claims_;
  client::listers::core::v1::PersistentVolumeLister volumes_;
  base::clock::Time last_list_{};  // zero: never listed
};

}  // namespace unicorv::pkg::controller::volume::attachdetach::populator
