// The attach/detach controller's worker loop: every pass detaches what is
// attached but no longer wanted (once the node stops using it, or after the
// longest wait for unmount), attaches what is wanted but not attached
// (never a single-node volume that is attached elsewhere), and has the
// node statuses written. Every sync period it has the plug-ins check that
// the volumes it holds attached still are.
//
// Thread safety: Run on one thread; the caches and the executor take their
// own locks.
#pragma once

#include <memory>
#include <stop_token>

#include "base/clock/clock.h"
#include "client/tools/record/event.h"
#include "machinery/util/wait/periodic.h"
#include "pkg/controller/volume/attachdetach/cache/actual_state_of_world.h"
#include "pkg/controller/volume/attachdetach/cache/desired_state_of_world.h"
#include "pkg/controller/volume/attachdetach/statusupdater/node_status_updater.h"
#include "pkg/volume/util/operationexecutor/attach_detach_executor.h"

namespace unicorv::pkg::controller::volume::attachdetach::reconciler {

struct Options {
  base::clock::Duration loop_period = std::chrono::milliseconds(100);
  base::clock::Duration max_wait_for_unmount = std::chrono::minutes(6);
  // How often attached volumes are checked; under a second, or with
  // disable_sync, never.
  base::clock::Duration sync_period = std::chrono::minutes(1);
  bool disable_sync = false;
  base::clock::Clock* clock = nullptr;  // null: the real one
};

class Reconciler {
 public:
  Reconciler(Options o, cache::DesiredStateOfWorld* dsw, cache::ActualStateOfWorld* asw,
             pkg::volume::util::operationexecutor::AttachDetachExecutor* executor,
             statusupdater::NodeStatusUpdater* updater, std::shared_ptr<client::tools::record::EventRecorder> recorder);

  // A pass now and then one every loop period, until `stop`.
  void Run(std::stop_token stop);
  // The same passes on the clock's timers, until `stop` or the handle goes.
  std::unique_ptr<machinery::util::wait::Periodic> Start(std::stop_token stop);
  // One pass (tests).
  void Reconcile();
  // A pass and then the attachment check when it is due.
  void Step();

 private:
  const Options options_;
  base::clock::Clock* const clock_;
  cache::DesiredStateOfWorld* dsw_;
  cache::ActualStateOfWorld* asw_;
  pkg::volume::util::operationexecutor::AttachDetachExecutor* executor_;
  statusupdater::NodeStatusUpdater* updater_;
  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
  base::clock::Time last_sync_;  // only the loop's thread
};

// A persistent volume offering only ReadWriteOnce (or no known multi-node
// mode), or an inline Azure disk or Cinder volume.
bool IsMultiAttachForbidden(const pkg::volume::Spec& spec);

}  // namespace unicorv::pkg::controller::volume::attachdetach::reconciler
