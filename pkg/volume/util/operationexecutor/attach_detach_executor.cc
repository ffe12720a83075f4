#include "pkg/volume/util/operationexecutor/attach_detach_executor.h"

#include <fmt/format.h>

#include "base/log.h"
#include "pkg/util/operationmap/exponentialbackoff/exponential_backoff.h"
#include "pkg/volume/util/operationexecutor/operation_generator.h"

namespace unicorv::pkg::volume::util::operationexecutor {

namespace record = ::unicorv::client::tools::record;

AttachDetachExecutor::AttachDetachExecutor(const VolumePluginMgr* plugins,
                                           std::shared_ptr<client::tools::record::EventRecorder> recorder,
                                           GetNodeFunc get_node)
    : plugins_(plugins),
      recorder_(std::move(recorder)),
      get_node_(std::move(get_node)),
      operations_(pkg::util::operationmap::NewOperationMap(true)),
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
                           fmt::format("AttachVolume.Attach failed for volume \"{}\" : {}", v.VolumeName, st.message()));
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
    base::LogInfo("AttachVolume.Attach succeeded for volume \"{}\" on node \"{}\"", v.VolumeName, v.NodeName);
    return asw->MarkVolumeAsAttached(v.VolumeName, v.VolumeSpec, v.NodeName, *device);
  });
}

base::Status AttachDetachExecutor::DetachVolume(const AttachedVolume& v, bool verify_safe,
                                             ActualStateOfWorldAttacherUpdater* asw) {
  if (!v.VolumeSpec) {
    return base::FailedPrecondition(fmt::format("volume \"{}\" has no spec to detach it with", v.VolumeName));
  }
  return operations_->Run(v.VolumeName, [this, v, verify_safe, asw]() -> base::Status {
    auto fail = [&](const base::Status& st) {
      asw->AddVolumeToReportAsAttached(v.VolumeName, v.NodeName);  // still attached: report it again
      return st;
    };
    if (verify_safe) {
      if (auto st = VerifySafeToDetach(get_node_, v); !st.ok()) return fail(st);
    }
    auto plugin = plugins_->FindAttachablePluginBySpec(*v.VolumeSpec);
    if (!plugin.ok()) return fail(plugin.status());
    if (!*plugin) return fail(base::FailedPrecondition("the volume's plug-in cannot detach"));
    auto detacher = (*plugin)->NewDetacher();
    if (!detacher.ok()) return fail(detacher.status());
    auto name = (*plugin)->GetVolumeName(*v.VolumeSpec);
    if (!name.ok()) return fail(name.status());
    if (auto st = (*detacher)->Detach(*name, v.NodeName); !st.ok()) return fail(st);
    base::LogInfo("Detach succeeded for volume \"{}\" on node \"{}\"", v.VolumeName, v.NodeName);
    asw->MarkVolumeAsDetached(v.VolumeName, v.NodeName);
    return base::OkStatus();
  });
}

}  // namespace unicorv::pkg::volume::util::operationexecutor
