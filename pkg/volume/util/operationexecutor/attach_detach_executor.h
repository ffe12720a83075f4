// The attach/detach controller's runner of attach and detach: threads of
// their own, at most one per unique volume name at a time, exponential
// back-off after a failure, the outcome reported to the controller's actual
// state. (Its detach safety check reads the controller's node lister, not
// the API server as the node's executor does.)
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/tools/record/event.h"
#include "pkg/util/operationmap/operation_map.h"
#include "pkg/volume/plugins.h"
#include "pkg/volume/util/operationexecutor/operation_executor.h"
#include "pkg/volume/util/operationexecutor/operation_generator.h"

namespace unicorv::pkg::volume::util::operationexecutor {

class AttachDetachExecutor {
 public:
  // `get_node` reads a node for the detach safety check, from the API
  // server: a cache that lags could call a volume the node has just started
  // using unused.
  AttachDetachExecutor(const VolumePluginMgr* plugins, std::shared_ptr<client::tools::record::EventRecorder> recorder,
                       GetNodeFunc get_node);

  base::Status AttachVolume(const VolumeToAttach& v, ActualStateOfWorldAttacherUpdater* asw);
  // With verify_safe, refuses while the node still reports the volume in use.
  // A volume without spec (known from a node's status only) is found by
  // the plug-in and volume names its unique name holds.
  base::Status DetachVolume(const AttachedVolume& v, bool verify_safe, ActualStateOfWorldAttacherUpdater* asw);
  // Asks each volume's plug-in, on threads of their own, whether the
  // volumes are still attached to their nodes, and marks every one that is
  // not as detached. Returns at once.
  void VerifyVolumesAreAttached(const std::map<std::string, std::vector<AttachedVolume>>& by_node,
                                ActualStateOfWorldAttacherUpdater* asw);
  bool IsOperationPending(const UniqueVolumeName& volume) { return operations_->IsOperationPending(volume); }
  void WaitForCompletion() {
    operations_->WaitForCompletion();
    verifier_->Wait();
  }

 private:
  const VolumePluginMgr* plugins_;
  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
  std::unique_ptr<pkg::util::operationmap::OperationMap> operations_;
  // Builds the detaches.
  std::unique_ptr<OperationGenerator> detacher_;
  // The node's executor, used only for its attachment checks.
  std::unique_ptr<OperationExecutor> verifier_;
};


}  // namespace unicorv::pkg::volume::util::operationexecutor
