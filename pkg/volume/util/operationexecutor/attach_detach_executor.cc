/*
 * Runs attach and detach for the controller through one operation map keyed by unique volume name,
 * so an attach and a detach of the same volume also exclude each other. Plug-in lookup and the
 * building of the operation happen on the caller's thread, and errors there are returned before
 * the map is touched. The work itself then runs as an operation that reports to the actual state.
 * Attachment checks go to a separate executor with a table of its own, so they neither block nor
 * wait for attaches and detaches here.
 */
#include "pkg/volume/util/operationexecutor/attach_detach_executor.h"

#include <fmt/format.h>

#include "base/log.h"
#include "pkg/util/operationmap/exponentialbackoff/exponential_backoff.h"
#include "pkg/volume/util/operationexecutor/operation_generator.h"

namespace unicorv::pkg::volume::util::operationexecutor {

namespace record = ::unicorv::client::tools::record;

// The later members are built from recorder_ rather than the parameter, which has been moved from
// by then; this relies on recorder_ being declared before them. The verifier gets no node reader,
// as it is used for attachment checks alone.
AttachDetachExecutor::AttachDetachExecutor(const VolumePluginMgr* plugins,
                                           std::shared_ptr<client::tools::record::EventRecorder> recorder,
                                           GetNodeFunc get_node)
    : plugins_(plugins),
      recorder_(std::move(recorder)),
      operations_(pkg::util::operationmap::NewOperationMap(true)),
      detacher_(NewOperationGenerator(std::move(get_node), plugins, recorder_, false)),
      verifier_(NewOperationExecutor(NewOperationGenerator(nullptr, plugins, recorder_, false))) {}

void AttachDetachExecutor::VerifyVolumesAreAttached(const std::map<std::string, std::vector<AttachedVolume>>& by_node,
                                                    ActualStateOfWorldAttacherUpdater* asw) {
  verifier_->VerifyVolumesAreAttached(by_node, asw);
}

base::Status AttachDetachExecutor::AttachVolume(const VolumeToAttach& v, ActualStateOfWorldAttacherUpdater* asw) {
  // A plug-in that cannot attach fails before anything starts: no event,
  // no back-off, the reconciler tries again on its next pass.
  if (!v.VolumeSpec) {
    return v.GenerateErrorDetailed("AttachVolume.FindAttachablePluginBySpec failed", base::UnknownError("no plug-in"));
  }
  auto plugin = plugins_->FindAttachablePluginBySpec(*v.VolumeSpec);
  if (!plugin.ok() || !*plugin) {
    return v.GenerateErrorDetailed("AttachVolume.FindAttachablePluginBySpec failed",
                                   plugin.ok() ? base::UnknownError("no plug-in") : plugin.status());
  }
  auto attacher = (*plugin)->NewAttacher();
  if (!attacher.ok()) return v.GenerateErrorDetailed("AttachVolume.NewAttacher failed", attacher.status());
  // Shared ownership keeps the attacher alive inside the closure after this method has returned.
  std::shared_ptr<Attacher> a = std::move(*attacher);
  // The volume record is copied into the closure, but this object and asw are held as plain
  // pointers, so both must outlive the operation.
  return operations_->Run(v.VolumeName, [this, v, asw, a]() -> base::Status {
    auto device = a->Attach(*v.VolumeSpec, v.NodeName);
    if (!device.ok()) {
      // One failure yields two texts: the short one goes into the event of each scheduled pod, the
      // detailed one becomes the operation's result, which starts the back-off.
      Err e = v.GenerateError("AttachVolume.Attach failed", device.status());
      for (const auto& pod : v.ScheduledPods) {
        // Kind and API version are filled in on a copy, so the pod shared with other holders is
        // left unchanged.
        auto copy = *pod;
        copy.TypeMeta.Kind = "Pod";
        copy.TypeMeta.APIVersion = "v1";
        if (recorder_) {
          recorder_->Event(machinery::runtime::Object::From(copy), record::kEventTypeWarning, "FailedMount",
                           e.simple.message());
        }
      }
      return e.detailed;
    }
    base::LogInfo("{}", v.GenerateMsgDetailed("AttachVolume.Attach succeeded", ""));
    // The desired state's name: the controller's cache keeps the name it is
    // given rather than deriving one from the spec.
    if (auto st = asw->MarkVolumeAsAttached(v.VolumeName, v.VolumeSpec, v.NodeName, *device); !st.ok()) {
      // The operation counts as failed here even though the device was attached, because the
      // actual state did not take the record.
      return v.GenerateErrorDetailed("AttachVolume.MarkVolumeAsAttached failed", st);
    }
    return base::OkStatus();
  });
}

base::Status AttachDetachExecutor::DetachVolume(const AttachedVolume& v, bool verify_safe,
                                                ActualStateOfWorldAttacherUpdater* asw) {
  auto op = detacher_->GenerateDetachVolumeFunc(v, verify_safe, asw);
  // A detach that cannot be built returns here without entering the map, so it causes no back-off.
  if (!op.ok()) return op.status();
  return operations_->Run(v.VolumeName, std::move(*op));
}

}  // namespace unicorv::pkg::volume::util::operationexecutor
