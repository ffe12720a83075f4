/*
 * Moves the actual state towards the desired one by comparing the two in every pass and starting
 * whatever operation is missing. A pass goes through unmounts, then attaches and mounts, then
 * device unmounts and detaches. A volume advances one stage at a time, as later passes find the
 * outcome of earlier operations in the actual state. Once the populator has added its pods, a pass
 * may also rebuild state, at intervals set by sync_duration.
 */
#include "pkg/corvlet/volumemanager/reconciler/reconciler.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/stop.h"

namespace unicorv::pkg::corvlet::volumemanager::reconciler {
namespace {

// Starts one operation with the reconciler's logging: the refusals of a
// running or backing-off operation are silent.
template <typename Record>
void Started(const Record& r, const base::Status& st, const std::string& op, bool attach_detach_enabled,
             const std::string& suffix = "", int started_verbosity = 0) {
  if (st.ok()) {
    std::string line = r.GenerateMsgDetailed("operationExecutor." + op + " started", suffix);
    // Zero logs as plain info; other values are verbosity levels, such as 1 for a first mount and
    // 5 for a remount.
    if (started_verbosity == 0) {
      base::LogInfo("{}", line);
    } else {
      UNICORV_V(started_verbosity)("{}", line);
    }
    return;
  }
  // Passes repeat far more often than operations finish, so being refused for work already under
  // way is normal and would flood the log.
  if (oe::IsAlreadyExists(st) || oe::IsExponentialBackoff(st)) return;
  base::LogError("{}", r.GenerateErrorDetailed(fmt::format("operationExecutor.{} failed (controllerAttachDetachEnabled {})",
                                                           op, attach_detach_enabled),
                                               st)
                           .message());
}

}  // namespace

const base::clock::PassiveClock& Reconciler::Clock() const {
  return o_.clock ? *o_.clock : base::clock::RealClock::Get();
}

void Reconciler::Run(std::stop_token stop) {
  // Rebuilding waits for the populator's first full pass.
  auto sleep = [this, &stop] {
    return d_.wake ? d_.wake->SleepFor(stop, o_.loop_sleep) : base::SleepFor(stop, o_.loop_sleep);
  };
  while (sleep()) {
    // Sampled before the pass, so a rebuild is allowed only if the desired state was already
    // filled when the pass began. If the flag rises during the pass, the loop ends and the next
    // pass, run at once, may rebuild.
    bool allow = d_.populator_has_added_pods();
    Pass(allow);
    if (d_.populator_has_added_pods()) break;
  }
  if (stop.stop_requested()) return;
  do {
    Pass(true);
  } while (sleep());
}

void Reconciler::Pass(bool allow_rebuild) {
  Reconcile();
  // The first allowed pass rebuilds straight away, as there is no earlier sync; after that more
  // than sync_duration must have gone by.
  if (allow_rebuild && (!last_sync_ || Clock().Since(*last_sync_) > o_.sync_duration)) {
    UNICORV_V(5)("Desired state of world has been populated with pods, starting reconstruct state function");
    Sync();
  }
}

void Reconciler::Sync() {
  SyncStates();
  UpdateLastSyncTime();
}

void Reconciler::UpdateLastSyncTime() {
  // Taken after SyncStates returns, so the interval counts from the end of a rebuild.
  last_sync_ = Clock().Now();
  synced_.store(true);
}

void Reconciler::Reconcile() {
  const bool ade = o_.controller_attach_detach_enabled;
  // Unmounts of volumes no pod wants any more.
  for (const auto& m : d_.asw->GetMountedVolumes()) {
    // The test is on the pair: a volume still wanted by another pod is unmounted for this pod
    // alone.
    if (d_.dsw->PodExistsInVolume(m.PodName, m.VolumeName)) continue;
    UNICORV_V(12)("{}", m.GenerateMsgDetailed("Starting operationExecutor.UnmountVolume", ""));
    Started(m, d_.executor->UnmountVolume(m, d_.asw), "UnmountVolume", ade);
  }
  // Attaches and mounts of what pods want.
  for (auto v : d_.dsw->GetVolumesToMount()) {
    // The answer carries the device path and an error that tells apart not attached, remount
    // required and mounted. The path is copied into v because the mount below is given v.
    auto in = d_.asw->PodExistsInVolume(v.PodName, v.VolumeName);
    v.DevicePath = in.device_path;
    if (cache::IsVolumeNotAttachedError(in.err)) {
      // If the controller attaches, or there is nothing to attach, the node only verifies;
      // otherwise it attaches the volume itself.
      if (ade || !v.PluginIsAttachable) {
        UNICORV_V(12)("{}", v.GenerateMsgDetailed("Starting operationExecutor.VerifyControllerAttachedVolume", ""));
        Started(v, d_.executor->VerifyControllerAttachedVolume(v, o_.node_name, d_.asw),
                "VerifyControllerAttachedVolume", ade);
      } else {
        oe::VolumeToAttach a{.VolumeName = v.VolumeName, .VolumeSpec = v.VolumeSpec, .NodeName = o_.node_name};
        UNICORV_V(12)("{}", a.GenerateMsgDetailed("Starting operationExecutor.AttachVolume", ""));
        Started(v, d_.executor->AttachVolume(a, d_.asw), "AttachVolume", ade);
      }
      // Mounting waits for a later pass, once the actual state shows the volume as attached.
      continue;
    }
    bool remount = cache::IsRemountRequiredError(in.err);
    // Mounted with no remount asked for is the only case with nothing to do; not yet mounted and
    // remount required both go on to MountVolume.
    if (in.exists && !remount) continue;
    std::string text = remount ? "Volume is already mounted to pod, but remount was requested." : "";
    UNICORV_V(12)("{}", v.GenerateMsgDetailed("Starting operationExecutor.MountVolume", text));
    Started(v, d_.executor->MountVolume(o_.wait_for_attach_timeout, v, d_.asw, remount), "MountVolume", ade, text,
            remount ? 5 : 1);
  }
  // Device unmounts and detaches of what no pod uses; a volume whose mount
  // is still running is left alone.
  for (const auto& a : d_.asw->GetUnmountedVolumes()) {
    if (d_.dsw->VolumeExists(a.VolumeName) || d_.executor->IsOperationPending(a.VolumeName, "")) continue;
    // The device mount has to go before the detach. The volume comes back here in a later pass, no
    // longer globally mounted, and then takes one of the branches below.
    if (a.GloballyMounted) {
      UNICORV_V(12)("{}", a.GenerateMsgDetailed("Starting operationExecutor.UnmountDevice", ""));
      Started(a, d_.executor->UnmountDevice(a, d_.asw, d_.mounter), "UnmountDevice", ade);
    } else if (ade || !a.PluginIsAttachable) {
      // No detach is started from this node: the volume is just struck from the actual state,
      // since the controller does the detaching or there is nothing to detach.
      d_.asw->MarkVolumeAsDetached(a.VolumeName, a.NodeName);
      base::LogInfo("{}", a.GenerateMsgDetailed("Volume detached", "DevicePath " + base::strings::Quote(a.DevicePath)));
    } else {
      UNICORV_V(12)("{}", a.GenerateMsgDetailed("Starting operationExecutor.DetachVolume", ""));
      Started(a, d_.executor->DetachVolume(a, false, d_.asw), "DetachVolume", ade);
    }
  }
}

}  // namespace unicorv::pkg::corvlet::volumemanager::reconciler
