#include "pkg/volume/util/operationexecutor/attach_detach_executor.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/util/operationmap/exponentialbackoff/exponential_backoff.h"
#include "pkg/volume/util/operationexecutor/operation_generator.h"

namespace unicorv::pkg::volume::util::operationexecutor {

namespace record = ::unicorv::client::tools::record;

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
  return operations_->Run(v.VolumeName, [this, v, asw]() -> base::Status {
    auto fail = [&](const base::Status& st) {
      for (const auto& pod : v.ScheduledPods) {
        auto copy = *pod;
        copy.TypeMeta.Kind = "Pod";
        copy.TypeMeta.APIVersion = "v1";
        if (recorder_) {
          recorder_->Event(machinery::runtime::Object::From(copy), record::kEventTypeWarning, "FailedMount",
                           fmt::format("AttachVolume.Attach failed for volume {} : {}",
                                       base::strings::Quote(v.VolumeName), st.message()));
        }
      }
      return st;
    };
    auto plugin = plugins_->FindAttachablePluginBySpec(*v.VolumeSpec);
    if (!plugin.ok()) return fail(plugin.status());
    if (!*plugin) return fail(base::FailedPrecondition("the volume's plug-in cannot attach"));
    auto attacher = (*plugin)->NewAttacher();
    if (!attacher.ok()) return fail(attacher.status());
    auto device = (*attacher)->Attach(*v.VolumeSpec, v.NodeName);
    if (!device.ok()) return fail(device.status());
    base::LogInfo("AttachVolume.Attach succeeded for volume {} on node {}", base::strings::Quote(v.VolumeName),
                  base::strings::Quote(v.NodeName));
    return asw->MarkVolumeAsAttached(v.VolumeName, v.VolumeSpec, v.NodeName, *device);
  });
}

base::Status AttachDetachExecutor::DetachVolume(const AttachedVolume& v, bool verify_safe,
                                                ActualStateOfWorldAttacherUpdater* asw) {
  auto op = detacher_->GenerateDetachVolumeFunc(v, verify_safe, asw);
  if (!op.ok()) return op.status();
  return operations_->Run(v.VolumeName, std::move(*op));
}

}  // namespace unicorv::pkg::volume::util::operationexecutor
