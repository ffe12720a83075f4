// The one entry point of volume operations: attach, detach, mount into a
// pod, unmount from a pod, unmount a device's global mount and the checks
// that volumes are attached. A caller (a reconciler) asks for the operation
// that closes a gap between its desired and actual state; the executor has
// the generator build it and starts it through the nested pending
// operations table under a key saying what may run side by side, and
// returns at once. The operation reports what it did through the caller's
// updater.
//
// Thread safety: every operation may be called from any thread; the
// updaters guard their own state.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "pkg/api/v1/types.h"
#include "pkg/util/mount/mount.h"
#include "pkg/volume/plugins.h"
#include "pkg/volume/util/nestedpendingoperations/nested_pending_operations.h"

namespace unicorv::pkg::volume::util::operationexecutor {

namespace v1 = ::unicorv::pkg::api::v1;
using UniqueVolumeName = std::string;
using UniquePodName = std::string;
using SpecPtr = std::shared_ptr<const Spec>;
using nestedpendingoperations::IsAlreadyExists;
bool IsExponentialBackoff(const base::Status& err);

// The two texts of a message: the simple one for events, the detailed one
// for logs and returned errors.
struct Msg {
  std::string simple, detailed;
};
struct Err {
  base::Status simple, detailed;
};

struct VolumeToAttach {
  UniqueVolumeName VolumeName;
  SpecPtr VolumeSpec;
  std::string NodeName;
  std::vector<std::shared_ptr<const v1::Pod>> ScheduledPods;
  bool MultiAttachErrorReported = false;

  std::string GenerateMsgDetailed(const std::string& prefix, const std::string& suffix) const;
  Msg GenerateMsg(const std::string& prefix, const std::string& suffix) const;
  base::Status GenerateErrorDetailed(const std::string& prefix, const base::Status& err) const;
  Err GenerateError(const std::string& prefix, const base::Status& err) const;
};

struct AttachedVolume {
  UniqueVolumeName VolumeName;
  SpecPtr VolumeSpec;  // may be none
  std::string NodeName;
  std::string DevicePath;
  bool PluginIsAttachable = false;

  std::string GenerateMsgDetailed(const std::string& prefix, const std::string& suffix) const;
  Msg GenerateMsg(const std::string& prefix, const std::string& suffix) const;
  base::Status GenerateErrorDetailed(const std::string& prefix, const base::Status& err) const;
  Err GenerateError(const std::string& prefix, const base::Status& err) const;
};

struct VolumeToMount {
  UniqueVolumeName VolumeName;
  UniquePodName PodName;
  SpecPtr VolumeSpec;
  std::string OuterVolumeSpecName;
  std::shared_ptr<const v1::Pod> Pod;
  bool PluginIsAttachable = false;
  std::string VolumeGidValue;
  std::string DevicePath;
  bool ReportedInUse = false;

  std::string GenerateMsgDetailed(const std::string& prefix, const std::string& suffix) const;
  Msg GenerateMsg(const std::string& prefix, const std::string& suffix) const;
  base::Status GenerateErrorDetailed(const std::string& prefix, const base::Status& err) const;
  Err GenerateError(const std::string& prefix, const base::Status& err) const;
};

struct MountedVolume {
  UniquePodName PodName;
  UniqueVolumeName VolumeName;
  std::string InnerVolumeSpecName;
  std::string OuterVolumeSpecName;
  std::string PluginName;
  std::string PodUID;
  std::shared_ptr<::unicorv::pkg::volume::Mounter> Mounter;
  std::string VolumeGidValue;

  std::string GenerateMsgDetailed(const std::string& prefix, const std::string& suffix) const;
  Msg GenerateMsg(const std::string& prefix, const std::string& suffix) const;
  base::Status GenerateErrorDetailed(const std::string& prefix, const base::Status& err) const;
  Err GenerateError(const std::string& prefix, const base::Status& err) const;
};

// Where node-side operations record their steps (the node's actual state).
class ActualStateOfWorldMounterUpdater {
 public:
  virtual ~ActualStateOfWorldMounterUpdater() = default;
  virtual base::Status MarkDeviceAsMounted(const UniqueVolumeName& volume) = 0;
  virtual base::Status MarkDeviceAsUnmounted(const UniqueVolumeName& volume) = 0;
  virtual base::Status MarkVolumeAsMounted(const UniquePodName& pod, const std::string& pod_uid,
                                           const UniqueVolumeName& volume, std::shared_ptr<Mounter> mounter,
                                           const std::string& outer_volume_spec_name,
                                           const std::string& volume_gid_value) = 0;
  virtual base::Status MarkVolumeAsUnmounted(const UniquePodName& pod, const UniqueVolumeName& volume) = 0;
};

// Where attach-side operations record their outcome.
class ActualStateOfWorldAttacherUpdater {
 public:
  virtual ~ActualStateOfWorldAttacherUpdater() = default;
  // An empty name: derived from the spec.
  virtual base::Status MarkVolumeAsAttached(const UniqueVolumeName& volume, SpecPtr spec, const std::string& node,
                                            const std::string& device_path) = 0;
  virtual void MarkVolumeAsDetached(const UniqueVolumeName& volume, const std::string& node) = 0;
  // After a failed detach: the volume is reported attached again.
  virtual void AddVolumeToReportAsAttached(const UniqueVolumeName& volume, const std::string& node) = 0;
  virtual base::Status RemoveVolumeFromReportAsAttached(const UniqueVolumeName&, const std::string&) {
    return base::OkStatus();
  }
};

// An operation built by the generator, run later on its own thread.
using Operation = std::function<base::Status()>;
using SpecsByNode = std::map<std::string, std::vector<SpecPtr>>;
using SpecNames = std::map<const Spec*, UniqueVolumeName>;

class OperationGenerator {
 public:
  virtual ~OperationGenerator() = default;
  virtual base::Result<Operation> GenerateAttachVolumeFunc(const VolumeToAttach& v,
                                                           ActualStateOfWorldAttacherUpdater* asw) = 0;
  virtual Operation GenerateBulkVolumeVerifyFunc(const SpecsByNode& by_node, const std::string& plugin_name,
                                                 const SpecNames& names, ActualStateOfWorldAttacherUpdater* asw) = 0;
  virtual base::Result<Operation> GenerateDetachVolumeFunc(const AttachedVolume& v, bool verify_safe_to_detach,
                                                           ActualStateOfWorldAttacherUpdater* asw) = 0;
  virtual base::Result<Operation> GenerateMountVolumeFunc(std::chrono::milliseconds wait_for_attach_timeout,
                                                          const VolumeToMount& v,
                                                          ActualStateOfWorldMounterUpdater* asw, bool is_remount) = 0;
  virtual base::Result<Operation> GenerateUnmountDeviceFunc(const AttachedVolume& v,
                                                            ActualStateOfWorldMounterUpdater* asw,
                                                            mount::Interface* mounter) = 0;
  virtual base::Result<Operation> GenerateUnmountVolumeFunc(const MountedVolume& v,
                                                            ActualStateOfWorldMounterUpdater* asw) = 0;
  virtual Operation GenerateVerifyControllerAttachedVolumeFunc(const VolumeToMount& v, const std::string& node,
                                                               ActualStateOfWorldAttacherUpdater* asw) = 0;
  virtual Operation GenerateVolumesAreAttachedFunc(const std::vector<AttachedVolume>& volumes,
                                                   const std::string& node,
                                                   ActualStateOfWorldAttacherUpdater* asw) = 0;
  virtual const VolumePluginMgr* GetVolumePluginMgr() const = 0;
};

class OperationExecutor {
 public:
  virtual ~OperationExecutor() = default;
  virtual base::Status AttachVolume(const VolumeToAttach& v, ActualStateOfWorldAttacherUpdater* asw) = 0;
  virtual base::Status DetachVolume(const AttachedVolume& v, bool verify_safe_to_detach,
                                    ActualStateOfWorldAttacherUpdater* asw) = 0;
  virtual bool IsOperationPending(const UniqueVolumeName& volume, const UniquePodName& pod) const = 0;
  virtual base::Status MountVolume(std::chrono::milliseconds wait_for_attach_timeout, const VolumeToMount& v,
                                   ActualStateOfWorldMounterUpdater* asw, bool is_remount) = 0;
  virtual base::Status UnmountDevice(const AttachedVolume& v, ActualStateOfWorldMounterUpdater* asw,
                                     mount::Interface* mounter) = 0;
  virtual base::Status UnmountVolume(const MountedVolume& v, ActualStateOfWorldMounterUpdater* asw) = 0;
  virtual base::Status VerifyControllerAttachedVolume(const VolumeToMount& v, const std::string& node,
                                                      ActualStateOfWorldAttacherUpdater* asw) = 0;
  virtual void VerifyVolumesAreAttached(const std::map<std::string, std::vector<AttachedVolume>>& by_node,
                                        ActualStateOfWorldAttacherUpdater* asw) = 0;
  virtual base::Status VerifyVolumesAreAttachedPerNode(const std::vector<AttachedVolume>& volumes,
                                                       const std::string& node,
                                                       ActualStateOfWorldAttacherUpdater* asw) = 0;
  // Blocks until no operation runs (tests and shut-down); failed
  // operations keep their back-off.
  virtual void Wait() = 0;
};

// Builds its own table, with back-off after failures. `on_done` (if set)
// is told each time an operation ends, under the table's lock.
std::unique_ptr<OperationExecutor> NewOperationExecutor(std::unique_ptr<OperationGenerator> generator,
                                                        std::function<void()> on_done = {});

}  // namespace unicorv::pkg::volume::util::operationexecutor
