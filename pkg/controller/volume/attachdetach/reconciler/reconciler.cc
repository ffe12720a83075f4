/*
 * Brings the attached volumes in line with the wanted ones, pass by pass. Reconcile first starts
 * detaches for volumes in asw_ that dsw_ does not want on that node, then attaches for wanted
 * volumes that are missing, and last updates the node statuses. The executor carries out the
 * operations and is handed asw_ with each. A volume with a pending operation is passed over in
 * both loops and looked at again on a later pass. Unless sync is turned off, Step also has the
 * executor verify the attached volumes from time to time.
 */
#include "pkg/controller/volume/attachdetach/reconciler/reconciler.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "machinery/apis/meta/v1/time.h"

namespace unicorv::pkg::controller::volume::attachdetach::reconciler {

namespace oe = ::unicorv::pkg::volume::util::operationexecutor;
namespace record = ::unicorv::client::tools::record;

// Tells whether a volume must not be attached to a second node. For an inline volume the source
// type decides; for a persistent volume the access modes do, except that vSphere volumes are never
// forbidden here.
bool IsMultiAttachForbidden(const pkg::volume::Spec& spec) {
  if (spec.Volume) {
    const auto& src = spec.Volume->VolumeSource;
    return src.AzureDisk.has_value() || src.Cinder.has_value();
  }
  if (spec.PersistentVolume) {
    const auto& pv = *spec.PersistentVolume;
    if (pv.Spec.PersistentVolumeSource.VsphereVolume) return false;
    const auto& modes = pv.Spec.AccessModes;
    // Without access modes nothing is known to forbid a second node, so the attach may be tried.
    if (modes.empty()) return false;
    // One shared mode is enough to allow it: ReadWriteOnce with ReadOnlyMany gives false,
    // ReadWriteOnce alone gives true.
    for (const auto& m : modes) {
      if (m == "ReadWriteMany" || m == "ReadOnlyMany") return false;
    }
    return true;
  }
  return false;
}

// last_sync_ starts at the current time, so the first verification waits a full sync period. It
// reads clock_, which must be initialised before it.
Reconciler::Reconciler(Options o, cache::DesiredStateOfWorld* dsw, cache::ActualStateOfWorld* asw,
                       oe::AttachDetachExecutor* executor, statusupdater::NodeStatusUpdater* updater,
                       std::shared_ptr<client::tools::record::EventRecorder> recorder)
    : options_(o),
      clock_(o.clock ? o.clock : &base::clock::RealClock::Get()),
      dsw_(dsw),
      asw_(asw),
      executor_(executor),
      updater_(updater),
      recorder_(std::move(recorder)),
      last_sync_(clock_->Now()) {}

void Reconciler::Run(std::stop_token stop) {
  // Destroying the handle would end the passes, so it is held until the stop.
  auto passes = Start(stop);
  machinery::util::wait::AwaitStop(stop);
}

std::unique_ptr<machinery::util::wait::Periodic> Reconciler::Start(std::stop_token stop) {
  // The callback uses `this`, so the reconciler must outlive the handle.
  return std::make_unique<machinery::util::wait::Periodic>(
      [this] { Step(); },
      machinery::util::wait::Periodic::Options{.period = options_.loop_period}, *clock_, stop);
}

void Reconciler::Step() {
  // Runs before the sync options are looked at, so they have no effect on attaching and detaching.
  Reconcile();
  if (options_.disable_sync) {
    UNICORV_V(5)("Skipping reconciling attached volumes still attached since it is disabled via the command line.");
    return;
  }
  if (options_.sync_period < std::chrono::seconds(1)) {
    UNICORV_V(5)(
        "Skipping reconciling attached volumes still attached since it is set to less than one second via the "
        "command line.");
    return;
  }
  // The period must be exceeded, not just reached: with 60s and a last sync at 0s, a pass at 60s
  // returns and one at 61s verifies.
  if (clock_->Now() - last_sync_ <= options_.sync_period) return;
  UNICORV_V(5)("Starting reconciling attached volumes still attached");
  executor_->VerifyVolumesAreAttached(asw_->GetAttachedVolumesPerNode(), asw_);
  last_sync_ = clock_->Now();
}

void Reconciler::Reconcile() {
  // Detaches go first, since an exclusive volume moving between nodes cannot be attached in the
  // second loop while asw_ still lists a node for it.
  for (const auto& v : asw_->GetAttachedVolumes()) {
    if (dsw_->VolumeExists(v.VolumeName, v.NodeName)) continue;
    // The framework's record of the pair: it builds the lines below.
    oe::AttachedVolume av{v.VolumeName, v.VolumeSpec, v.NodeName, v.DevicePath};
    // Checked before the request time is set, so a pass skipped here does not start the wait for
    // the unmount.
    if (executor_->IsOperationPending(v.VolumeName)) {
      UNICORV_V(10)("Operation for volume {} is already running. Can't start detach for {}", base::strings::Quote(v.VolumeName),
                    base::strings::Quote(v.NodeName));
      continue;
    }
    // Gives the time since the first detach request, not since the last pass; the first call
    // returns zero.
    auto elapsed = asw_->SetDetachRequestTime(v.VolumeName, v.NodeName);
    if (!elapsed.ok()) {
      base::LogError("Cannot trigger detach because it fails to set detach request time with error {}",
                     elapsed.status().message());
      continue;
    }
    // With a limit of 10s, a mounted volume is still held back at exactly 10s and goes on to a
    // forced detach at 11s. An unmounted volume does not wait.
    const bool timed_out = *elapsed > options_.max_wait_for_unmount;
    if (v.MountedByNode && !timed_out) {
      UNICORV_V(12)("{}", av.GenerateMsgDetailed("Cannot detach volume because it is still mounted", ""));
      continue;
    }
    // A failure is only logged and the detach goes on: the volume may already be out of the
    // report, for instance after an earlier pass.
    if (auto st = asw_->RemoveVolumeFromReportAsAttached(v.VolumeName, v.NodeName); !st.ok()) {
      UNICORV_V(5)("RemoveVolumeFromReportAsAttached failed while removing volume {} from node {} with: {}",
                   base::strings::Quote(v.VolumeName), base::strings::Quote(v.NodeName), st.message());
    }
    // The node's status stops listing the volume before the detach starts.
    if (auto e = updater_->UpdateNodeStatuses()) {
      base::LogError("{}", av.GenerateErrorDetailed(
                               "UpdateNodeStatuses failed while attempting to report volume as attached",
                               base::UnknownError(e.Text()))
                               .message());
      continue;
    }
    UNICORV_V(5)("{}", av.GenerateMsgDetailed("Starting attacherDetacher.DetachVolume", ""));
    // The second argument turns false once the wait has run out, even for a volume that is no
    // longer mounted.
    auto st = executor_->DetachVolume(av, !timed_out, asw_);
    if (st.ok()) {
      if (timed_out) {
        const std::string wait =
            machinery::apis::meta::v1::Duration{
                std::chrono::duration_cast<std::chrono::nanoseconds>(options_.max_wait_for_unmount).count()}
                .String();
        base::LogWarning("{}", av.GenerateMsgDetailed(
                                   "attacherDetacher.DetachVolume started",
                                   fmt::format("This volume is not safe to detach, but maxWaitForUnmountDuration {} "
                                               "expired, force detaching",
                                               wait)));
      } else {
        base::LogInfo("{}", av.GenerateMsgDetailed("attacherDetacher.DetachVolume started", ""));
      }
    } else if (!oe::IsExponentialBackoff(st)) {
      base::LogError("{}", av.GenerateErrorDetailed("attacherDetacher.DetachVolume failed to start", st).message());
    }
  }

  for (const auto& v : dsw_->GetVolumesToAttach()) {
    if (asw_->VolumeNodeExists(v.VolumeName, v.NodeName)) {
      UNICORV_V(5)("{}", v.GenerateMsgDetailed("Volume attached--touching", ""));
      // The volume is wanted again, so the wait is cleared; a later detach request counts from
      // zero and not from the old one.
      asw_->ResetDetachRequestTime(v.VolumeName, v.NodeName);
      continue;
    }
    if (executor_->IsOperationPending(v.VolumeName)) {
      UNICORV_V(10)("Operation for volume {} is already running. Can't start attach for {}", base::strings::Quote(v.VolumeName),
                    base::strings::Quote(v.NodeName));
      continue;
    }
    // This node was ruled out above, so a node listed here is another one that still holds the
    // volume.
    if (IsMultiAttachForbidden(*v.VolumeSpec) && !asw_->GetNodesForVolume(v.VolumeName).empty()) {
      if (!v.MultiAttachErrorReported) {
        const oe::Msg msg = v.GenerateMsg(
            "Multi-Attach error",
            "Volume is already exclusively attached to one node and can't be attached to another");
        for (const auto& pod : v.ScheduledPods) {
          // The pod is shared and const, so the kind and version for the event are set on a copy.
          auto copy = *pod;
          copy.TypeMeta.Kind = "Pod";
          copy.TypeMeta.APIVersion = "v1";
          if (recorder_) {
            recorder_->Event(machinery::runtime::Object::From(copy), record::kEventTypeWarning, "FailedAttachVolume",
                             msg.simple);
          }
        }
        // Limits the events and the warning to one round per volume record. v is a snapshot, so
        // the new flag is seen from the next pass on.
        dsw_->SetMultiAttachErrorReported(v.VolumeName, v.NodeName);
        base::LogWarning("{}", msg.detailed);
      }
      continue;
    }
    UNICORV_V(5)("{}", v.GenerateMsgDetailed("Starting attacherDetacher.AttachVolume", ""));
    auto st = executor_->AttachVolume(v, asw_);
    if (st.ok()) {
      base::LogInfo("{}", v.GenerateMsgDetailed("attacherDetacher.AttachVolume started", ""));
    } else if (!oe::IsExponentialBackoff(st)) {
      base::LogError("{}", v.GenerateErrorDetailed("attacherDetacher.AttachVolume failed to start", st).message());
    }
  }

  // Sends report changes still waiting at the end of the pass. A failure is just a warning here,
  // as no detach depends on it, unlike in the first loop.
  if (auto e = updater_->UpdateNodeStatuses()) base::LogWarning("UpdateNodeStatuses failed with: {}", e.Text());
}

}  // namespace unicorv::pkg::controller::volume::attachdetach::reconciler
