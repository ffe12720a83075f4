// Runs attach and detach operations on threads of their own, at most one per
// unique volume name at a time, with exponential back-off after a failure,
// and reports the outcome to the caller's actual state.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/tools/record/event.h"
#include "pkg/util/operationmap/operation_map.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::util::operationexecutor {

namespace v1 = ::unicorv::pkg::api::v1;
using UniqueVolumeName = std::string;

struct VolumeToAttach {
  UniqueVolumeName VolumeName;
  std::shared_ptr<const Spec> VolumeSpec;
  std::string NodeName;
  std::vector<std::shared_ptr<const v1::Pod>> ScheduledPods;
  bool MultiAttachErrorReported = false;
};

struct AttachedVolume {
  UniqueVolumeName VolumeName;
  std::shared_ptr<const Spec> VolumeSpec;  // may be none
  std::string NodeName;
  std::string DevicePath;
};

// Where finished operations are reported.
class ActualStateOfWorldAttacherUpdater {
 public:
  virtual ~ActualStateOfWorldAttacherUpdater() = default;
  virtual base::Status MarkVolumeAsAttached(const UniqueVolumeName& volume, std::shared_ptr<const Spec> spec,
                                            const std::string& node, const std::string& device_path) = 0;
  virtual void MarkVolumeAsDetached(const UniqueVolumeName& volume, const std::string& node) = 0;
  virtual void AddVolumeToReportAsAttached(const UniqueVolumeName& volume, const std::string& node) = 0;
};

// The node's status as the detach safety check reads it: the volumes the
// node reports in use.
using VolumesInUseFunc = std::function<base::Result<std::vector<std::string>>(const std::string& node)>;

class OperationExecutor {
 public:
  OperationExecutor(const VolumePluginMgr* plugins, std::shared_ptr<client::tools::record::EventRecorder> recorder,
                    VolumesInUseFunc volumes_in_use);

  base::Status AttachVolume(const VolumeToAttach& v, ActualStateOfWorldAttacherUpdater* asw);
  // With verify_safe, refuses while the node still reports the volume in use.
  base::Status DetachVolume(const AttachedVolume& v, bool verify_safe, ActualStateOfWorldAttacherUpdater* asw);
  bool IsOperationPending(const UniqueVolumeName& volume) { return operations_->IsOperationPending(volume); }
  void WaitForCompletion() { operations_->WaitForCompletion(); }

 private:
  const VolumePluginMgr* plugins_;
  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
  VolumesInUseFunc volumes_in_use_;
  std::unique_ptr<pkg::util::operationmap::OperationMap> operations_;
};

// True when an error of AttachVolume/DetachVolume is the back-off refusal.
bool IsExponentialBackoff(const base::Status& err);

}  // namespace unicorv::pkg::volume::util::operationexecutor
