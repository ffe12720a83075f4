// Reclaiming released volumes: retain, recycle or delete.
#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "client/tools/record/event.h"
#include "machinery/api/errors/errors.h"
#include "pkg/controller/volume/persistentvolume/pv_controller.h"
#include "pkg/util/operationmap/exponentialbackoff/exponential_backoff.h"

namespace unicorv::pkg::controller::volume::persistentvolume {

namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace record = ::unicorv::client::tools::record;
// Marks provisioner names that FindDeletablePlugin expects to find in this process. For
// "corvane.internal/x" a missing plugin is an error, while for any other prefix it means that
// somebody else deletes the volume.
constexpr char kInternalPrefix[] = "corvane.internal/";

}  // namespace

// Called from SyncVolume for a volume whose claim is gone or uses another volume. Recycle and
// Delete only hand an operation to the runner, so an empty Error here means "accepted or skipped",
// not "reclaimed"; the outcome shows up later in the volume's phase and events.
Error PersistentVolumeController::ReclaimVolume(const VolumeRef& volume) {
  const std::string& name = volume->ObjectMeta.Name;
  const std::string& policy = volume->Spec.PersistentVolumeReclaimPolicy;
  // The operations hold a weak pointer, so a queued one neither keeps the controller alive nor
  // touches it after destruction. If the lock fails, the operation ends with OK and does nothing.
  std::weak_ptr<PersistentVolumeController> weak = weak_from_this();
  if (policy == "Retain") {
    UNICORV_V(4)("reclaimVolume[{}]: policy is Retain, nothing to do", name);
    return {};
  }
  if (policy == "Recycle") {
    UNICORV_V(4)("reclaimVolume[{}]: policy is Recycle", name);
    // The name is the key by which the runner detects duplicates. With the UID in it, as in
    // "recycle-pv1[u1]", a recreated volume of the same name is not mistaken for the old one's
    // running operation.
    ScheduleOperation(fmt::format("recycle-{}[{}]", name, volume->ObjectMeta.UID), [weak, volume] {
      auto self = weak.lock();
      return self ? self->RecycleVolumeOperation(volume) : base::OkStatus();
    });
    return {};
  }
  if (policy == "Delete") {
    UNICORV_V(4)("reclaimVolume[{}]: policy is Delete", name);
    ScheduleOperation(fmt::format("delete-{}[{}]", name, volume->ObjectMeta.UID), [weak, volume] {
      auto self = weak.lock();
      return self ? self->DeleteVolumeOperation(volume) : base::OkStatus();
    });
    return {};
  }
  // The event goes out only on the change to Failed. Later syncs find that phase already set and
  // stay silent.
  return UpdateVolumePhaseWithEvent(volume, "Failed", record::kEventTypeWarning, "VolumeUnknownReclaimPolicy",
                                    "Volume has unrecognized PersistentVolumeReclaimPolicy")
      .second;
}

// Returns nothing, because a refused operation is not an error for the sync that asked for it: the
// volume stays Released or Failed, and a later SyncVolume asks again.
void PersistentVolumeController::ScheduleOperation(const std::string& name, std::function<base::Status()> op) {
  UNICORV_V(4)("scheduleOperation[{}]", name);
  // Runs before the runner decides, so the hook also sees names that are then refused as
  // duplicates or for backoff.
  if (pre_operation_hook_) pre_operation_hook_(name);
  auto st = operations_->Run(name, std::move(op));
  if (st.ok()) return;
  if (pkg::util::operationmap::IsAlreadyExists(st)) {
    UNICORV_V(4)("operation {} is already running, skipping", base::strings::Quote(name));
  } else if (pkg::util::operationmap::exponentialbackoff::IsExponentialBackoff(st)) {
    UNICORV_V(4)("operation {} postponed due to exponential backoff", base::strings::Quote(name));
  } else {
    base::LogError("error scheduling operation {}: {}", base::strings::Quote(name), st.message());
  }
}

// Decides whether a volume may be wiped or deleted. It is true if the claim is gone, if its name
// now belongs to a claim with another UID, or if the claim uses a different volume. A failed
// lookup gives an error rather than a guess, and both operations then leave the volume alone.
base::Result<bool> PersistentVolumeController::IsVolumeReleased(const v1::PersistentVolume& volume) {
  const std::string& name = volume.ObjectMeta.Name;
  if (!volume.Spec.ClaimRef) {
    UNICORV_V(4)("isVolumeReleased[{}]: ClaimRef is nil", name);
    return false;
  }
  // An empty UID is a reservation by name that was never bound, so there is nothing to reclaim.
  // Together with the null check above, this must precede ClaimOfVolume, which dereferences
  // ClaimRef.
  if (volume.Spec.ClaimRef->UID.empty()) {
    UNICORV_V(4)("isVolumeReleased[{}]: ClaimRef is not bound", name);
    return false;
  }
  auto [claim, err] = ClaimOfVolume(volume);
  if (err) return err.ToStatus();
  if (claim && claim->ObjectMeta.UID == volume.Spec.ClaimRef->UID) {
    // A claim with an empty VolumeName may be in the middle of binding, so the volume still counts
    // as in use. For volume "pv1", a claim naming "pv2" releases it, but one naming "pv1" or
    // nothing does not.
    if (!claim->Spec.VolumeName.empty() && claim->Spec.VolumeName != name) return true;
    UNICORV_V(4)("isVolumeReleased[{}]: ClaimRef is still valid, volume is not released", name);
    return false;
  }
  UNICORV_V(2)("isVolumeReleased[{}]: volume is released", name);
  return true;
}

pkg::volume::RecycleEventRecorder PersistentVolumeController::NewRecyclerEventRecorder(const VolumeRef& volume) {
  std::weak_ptr<PersistentVolumeController> weak = weak_from_this();
  return [weak, volume](const std::string& type, const std::string& message) {
    if (auto self = weak.lock()) self->Event(*volume, type, "RecyclerPod", "Recycler pod: " + message);
  };
}

// Failures are reported to the operation runner, so a failing recycle backs
// off like a failing delete instead of running again at every sync.
base::Status PersistentVolumeController::RecycleVolumeOperation(const VolumeRef& scheduled) {
  const std::string& name = scheduled->ObjectMeta.Name;
  UNICORV_V(4)("recycleVolumeOperation [{}] started", name);
  // Time may have passed since scheduling, so the volume is read again from the API server instead
  // of relying on the captured copy.
  auto [fresh, err] = api_->GetVolume(name);
  if (err) {
    UNICORV_V(3)("error reading peristent volume {}: {}", base::strings::Quote(name), err.Text());
    // Ending with OK keeps the runner from counting a failure, as nothing has been attempted on
    // the storage yet.
    return base::OkStatus();
  }
  auto volume = std::make_shared<const v1::PersistentVolume>(std::move(fresh));
  auto released = IsVolumeReleased(*volume);
  if (!released.ok()) {
    UNICORV_V(3)("error reading claim for volume {}: {}", base::strings::Quote(name), released.status().message());
    return base::OkStatus();
  }
  if (!*released) {
    UNICORV_V(3)("volume {} no longer needs recycling, skipping", base::strings::Quote(name));
    return base::OkStatus();
  }
  auto spec = pkg::volume::NewSpecFromPersistentVolume(volume, false);
  auto plugin = plugins_.FindRecyclablePluginBySpec(spec);
  // Marks the volume Failed, with an event, and turns the message into the status that the runner
  // sees. If saving the phase fails, that is only logged and the recycle error is still the one
  // returned.
  auto fail = [&](const std::string& message) {
    if (auto e = UpdateVolumePhaseWithEvent(volume, "Failed", record::kEventTypeWarning, "VolumeFailedRecycle", message)
                     .second) {
      UNICORV_V(4)("recycleVolumeOperation [{}]: failed to mark volume as failed: {}", name, e.Text());
    }
    return base::Internal(message);
  };
  if (!plugin.ok()) return fail("No recycler plugin found for the volume!");
  if (auto st = (*plugin)->Recycle(name, spec, NewRecyclerEventRecorder(volume)); !st.ok()) return fail("Recycle failed: " + st.message());
  UNICORV_V(2)("volume {} recycled", base::strings::Quote(name));
  Event(*volume, record::kEventTypeNormal, "VolumeRecycled", "Volume recycled");
  // Dropping the binding makes the volume usable again, so it must come after the data has been
  // scrubbed. If the rollback is not saved, the ClaimRef stays and a later sync finds the volume
  // still released.
  if (Error e = UnbindVolume(volume)) {
    UNICORV_V(3)("recycleVolumeOperation [{}]: failed to make recycled volume 'Available' ({}), we will recycle the "
                 "volume again",
                 name, e.Text());
  }
  return base::OkStatus();
}

// Checks the volume afresh, deletes the storage asset through a plugin, and removes the API object
// last. In the other order, a failed asset deletion would leave no object from which to retry.
base::Status PersistentVolumeController::DeleteVolumeOperation(const VolumeRef& scheduled) {
  const std::string& name = scheduled->ObjectMeta.Name;
  UNICORV_V(4)("deleteVolumeOperation [{}] started", name);
  auto [fresh, err] = api_->GetVolume(name);
  if (err) {
    UNICORV_V(3)("error reading peristent volume {}: {}", base::strings::Quote(name), err.Text());
    return base::OkStatus();
  }
  // The volume as it is now decides: a recreated volume (another UID) or one
  // bound again is left alone.
  auto volume = std::make_shared<const v1::PersistentVolume>(std::move(fresh));
  if (volume->ObjectMeta.UID != scheduled->ObjectMeta.UID) {
    UNICORV_V(3)("volume {} no longer needs deletion, skipping", base::strings::Quote(name));
    return base::OkStatus();
  }
  auto released = IsVolumeReleased(*volume);
  if (!released.ok()) {
    UNICORV_V(3)("error reading claim for volume {}: {}", base::strings::Quote(name), released.status().message());
    return base::OkStatus();
  }
  if (!*released) {
    UNICORV_V(3)("volume {} no longer needs deletion, skipping", base::strings::Quote(name));
    return base::OkStatus();
  }
  auto deleted = DoDeleteVolume(volume);
  if (!deleted.ok()) {
    const auto& st = deleted.status();
    UNICORV_V(3)("deletion of volume {} failed: {}", base::strings::Quote(name), st.message());
    // A volume still in use is expected to become free, so it gets a normal event and keeps its
    // phase. The status is still returned below, which makes the runner back off before the next
    // attempt.
    if (base::Is(st, pkg::volume::kErrDeletedVolumeInUse)) {
      Event(*volume, record::kEventTypeNormal, "VolumeDelete", st.message());
    } else if (auto e = UpdateVolumePhaseWithEvent(volume, "Failed", record::kEventTypeWarning, "VolumeFailedDelete",
                                                   st.message())
                            .second) {
      UNICORV_V(4)("deleteVolumeOperation [{}]: failed to mark volume as failed: {}", name, e.Text());
      // Here the error from saving the phase replaces the deletion error, which has already been
      // logged.
      return e.ToStatus();
    }
    return st;
  }
  // False means that an external provisioner is responsible, so the API object must stay for it to
  // act on.
  if (!*deleted) return base::OkStatus();
  UNICORV_V(4)("deleteVolumeOperation [{}]: success", name);
  // The asset's deletion may take long: the object goes only if it is still
  // the volume judged above.
  if (Error e = api_->DeleteVolume(name, volume->ObjectMeta.UID)) {
    // The failure is only logged. The object then remains, and a later pass may call the plugin's
    // Delete for an asset that is already gone.
    UNICORV_V(3)("failed to delete volume {} from database: {}", base::strings::Quote(name), e.Text());
  }
  return base::OkStatus();
}

// Has three outcomes: a plugin, a null pointer when an external provisioner is in charge, or an
// error. Callers must test for null before using the plugin.
base::Result<std::shared_ptr<pkg::volume::DeletableVolumePlugin>> PersistentVolumeController::FindDeletablePlugin(
    const VolumeRef& volume) {
  auto it = volume->ObjectMeta.Annotations.find(kAnnDynamicallyProvisioned);
  // A missing annotation and an empty one are treated alike: the plugin is then chosen by the
  // volume's spec instead of by provisioner name.
  if (it != volume->ObjectMeta.Annotations.end() && !it->second.empty()) {
    auto p = plugins_.FindDeletablePluginByName(it->second);
    if (p.ok()) return *p;
    // A provisioner outside this process owns the volume and deletes it.
    if (!it->second.starts_with(kInternalPrefix)) return std::shared_ptr<pkg::volume::DeletableVolumePlugin>();
    return p.status();
  }
  auto p = plugins_.FindDeletablePluginBySpec(pkg::volume::NewSpecFromPersistentVolume(volume, false));
  if (!p.ok()) {
    return base::NotFound(fmt::format("Error getting deleter volume plugin for volume {}: {}",
                                      base::strings::Quote(volume->ObjectMeta.Name), p.status().message()));
  }
  return *p;
}

// True means the asset was deleted, false means the work belongs to an external deleter, and an
// error means the deletion failed. Only true lets DeleteVolumeOperation remove the API object.
base::Result<bool> PersistentVolumeController::DoDeleteVolume(const VolumeRef& volume) {
  const std::string& name = volume->ObjectMeta.Name;
  UNICORV_V(4)("doDeleteVolume [{}]", name);
  UNICORV_ASSIGN_OR_RETURN(auto plugin, FindDeletablePlugin(volume));
  if (!plugin) {
    UNICORV_V(3)("external deleter for volume {} requested, ignoring", base::strings::Quote(name));
    return false;
  }
  auto spec = pkg::volume::NewSpecFromPersistentVolume(volume, false);
  UNICORV_V(5)("found a deleter plugin {} for volume {}", base::strings::Quote(plugin->GetPluginName()),
               base::strings::Quote(name));
  auto deleter = plugin->NewDeleter(spec);
  if (!deleter.ok()) {
    return base::Internal(fmt::format("Failed to create deleter for volume {}: {}", base::strings::Quote(name),
                                      deleter.status().message()));
  }
  // The plugin's status is passed on unwrapped, because the caller looks in it for
  // kErrDeletedVolumeInUse.
  if (auto st = (*deleter)->Delete(); !st.ok()) return st;
  UNICORV_V(2)("volume {} deleted", base::strings::Quote(name));
  return true;
}

}  // namespace unicorv::pkg::controller::volume::persistentvolume
