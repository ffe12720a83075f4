// Claim and volume synchronisation and the writes of binding.
#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "client/tools/record/event.h"
#include "machinery/api/errors/errors.h"
#include "pkg/controller/volume/persistentvolume/pv_controller.h"

namespace unicorv::pkg::controller::volume::persistentvolume {

namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace record = ::unicorv::client::tools::record;

// Only the presence of the key counts. An annotation with an empty or unexpected value is still
// taken as set.
bool Has(const std::map<std::string, std::string>& a, const char* key) { return a.count(key) > 0; }

std::string ClaimStatus(const v1::PersistentVolumeClaim& c) {
  return fmt::format("phase: {}, bound to: {}, bindCompleted: {}, boundByController: {}", c.Status.Phase,
                     base::strings::Quote(c.Spec.VolumeName), Has(c.ObjectMeta.Annotations, kAnnBindCompleted),
                     Has(c.ObjectMeta.Annotations, kAnnBoundByController));
}

// Text for the logs only. A volume reserved by name shows as "ns/c (uid: )", and one without a
// ClaimRef shows an empty quoted string.
std::string VolumeStatus(const v1::PersistentVolume& v) {
  std::string ref;
  if (v.Spec.ClaimRef) {
    ref = fmt::format("{}/{} (uid: {})", v.Spec.ClaimRef->Namespace, v.Spec.ClaimRef->Name, v.Spec.ClaimRef->UID);
  }
  return fmt::format("phase: {}, bound to: {}, boundByController: {}", v.Status.Phase, base::strings::Quote(ref),
                     Has(v.ObjectMeta.Annotations, kAnnBoundByController));
}

// The UID ties the reference to this one claim object, so a later claim with the same namespace
// and name does not match it.
v1::ObjectReference ClaimReference(const v1::PersistentVolumeClaim& c) {
  v1::ObjectReference r;
  r.Kind = "PersistentVolumeClaim";
  r.APIVersion = "v1";
  r.Namespace = c.ObjectMeta.Namespace;
  r.Name = c.ObjectMeta.Name;
  r.UID = c.ObjectMeta.UID;
  r.ResourceVersion = c.ObjectMeta.ResourceVersion;
  return r;
}

}  // namespace

// The bind-completed annotation, set by BindClaimToVolume, picks the path. Without it a missing
// volume just means waiting in Pending; with it the same finding means that data is gone and the
// claim becomes Lost.
Error PersistentVolumeController::SyncClaim(const ClaimRef& claim) {
  UNICORV_V(4)("synchronizing PersistentVolumeClaim[{}]: {}", ClaimToClaimKey(*claim), ClaimStatus(*claim));
  if (Has(claim->ObjectMeta.Annotations, kAnnBindCompleted)) return SyncBoundClaim(claim);
  return SyncUnboundClaim(claim);
}

// Handles claims whose binding has not finished. With no volume named, it looks for a match and
// otherwise provisions or waits; with one named, only that volume will do, and the claim waits
// until it exists and is free.
Error PersistentVolumeController::SyncUnboundClaim(const ClaimRef& claim) {
  const std::string key = ClaimToClaimKey(*claim);
  // The null volume makes UpdateClaimStatus also clear the access modes and capacity, since a
  // pending claim has no storage to report.
  auto pending = [&]() -> Error { return UpdateClaimStatus(claim, "Pending", nullptr).second; };
  if (claim->Spec.VolumeName.empty()) {
    auto found = volumes_.FindBestMatchForClaim(*claim);
    // A failed search is returned as an error and leaves the claim's phase alone. A successful
    // search with a null result is the normal "nothing fits" case below.
    if (!found.ok()) {
      UNICORV_V(2)("synchronizing unbound PersistentVolumeClaim[{}]: Error finding PV for claim: {}", key,
                   found.status().message());
      return Error(base::Internal(fmt::format("Error finding PV for claim {}: {}", base::strings::Quote(key),
                                              found.status().message())));
    }
    if (*found) {
      UNICORV_V(4)("synchronizing unbound PersistentVolumeClaim[{}]: volume {} found: {}", key,
                   base::strings::Quote((*found)->ObjectMeta.Name), VolumeStatus(**found));
      return Bind(*found, claim);
    }
    UNICORV_V(4)("synchronizing unbound PersistentVolumeClaim[{}]: no volume found", key);
    // Provisioning is tried only after no existing volume matched, and only for a claim with a
    // class. Without one the claim can do no more than wait for a suitable volume.
    if (!GetClaimClass(*claim).empty()) return ProvisionClaim(claim);
    Event(*claim, record::kEventTypeNormal, "FailedBinding",
          "no persistent volumes available for this claim and no storage class is set");
    return pending();
  }
  const std::string& name = claim->Spec.VolumeName;
  UNICORV_V(4)("synchronizing unbound PersistentVolumeClaim[{}]: volume {} requested", key, base::strings::Quote(name));
  Error err;
  // Two results are kept apart: an error from the lookup ends the sync, while a null volume
  // without an error means it does not exist yet, and the claim stays Pending.
  VolumeRef volume = CachedVolume(name, &err);
  if (err) return err;
  if (!volume) {
    UNICORV_V(4)("synchronizing unbound PersistentVolumeClaim[{}]: volume {} requested and not found, will try "
                 "again next time",
                 key, base::strings::Quote(name));
    return pending();
  }
  UNICORV_V(4)("synchronizing unbound PersistentVolumeClaim[{}]: volume {} requested and found: {}", key,
               base::strings::Quote(name),
               VolumeStatus(*volume));
  if (!volume->Spec.ClaimRef) {
    UNICORV_V(4)("synchronizing unbound PersistentVolumeClaim[{}]: volume is unbound, binding", key);
    // The search above picks a fitting volume by itself, but a volume named in the claim has to be
    // checked here. On a mismatch the claim waits, as either object may still change.
    if (auto st = CheckVolumeSatisfyClaim(*volume, *claim); !st.ok()) {
      UNICORV_V(4)("Can't bind the claim to volume {}: {}", base::strings::Quote(name), st.message());
      Event(*volume, record::kEventTypeWarning, "VolumeMismatch",
            "Volume's size is smaller than requested or volume's class does not match with claim");
      return pending();
    }
    return Bind(volume, claim);
  }
  // The volume already points at this claim, either through a reservation or because an earlier
  // Bind stopped halfway. Bind can be repeated, as its steps skip what is already saved.
  if (IsVolumeBoundToClaim(*volume, *claim)) {
    UNICORV_V(4)("synchronizing unbound PersistentVolumeClaim[{}]: volume already bound, finishing the binding", key);
    return Bind(volume, claim);
  }
  // BindClaimToVolume writes this annotation and the bind-completed one in the same update, so a
  // claim carrying only this one did not come from a normal bind. It is reported as an error
  // instead of being retried quietly.
  if (Has(claim->ObjectMeta.Annotations, kAnnBoundByController)) {
    std::string other = ClaimRefToClaimKey(*volume->Spec.ClaimRef);
    UNICORV_V(4)("synchronizing unbound PersistentVolumeClaim[{}]: volume already bound to different claim {} by "
                 "controller, THIS SHOULD NEVER HAPPEN",
                 key, base::strings::Quote(other));
    return Error(base::Internal(fmt::format("Invalid binding of claim {} to volume {}: volume already claimed by "
                                            "{}",
                                            base::strings::Quote(key), base::strings::Quote(name),
                                                base::strings::Quote(other))));
  }
  UNICORV_V(4)("synchronizing unbound PersistentVolumeClaim[{}]: volume already bound to different claim by user, will "
               "retry later",
               key);
  // The user asked for a volume that another claim holds. That claim may go away, so this is a
  // wait and not an error.
  return pending();
}

// Checks a claim that was once fully bound. It either repairs the pair through Bind or marks the
// claim Lost; it never looks for a replacement volume, since that would silently swap the user's
// data for an empty or foreign disk.
Error PersistentVolumeController::SyncBoundClaim(const ClaimRef& claim) {
  const std::string key = ClaimToClaimKey(*claim);
  // Clears the claim's access modes and capacity along with setting the phase. The event is sent
  // once, as a claim that is already Lost returns early.
  auto lost = [&](const char* reason, const char* message) -> Error {
    return UpdateClaimStatusWithEvent(claim, "Lost", nullptr, record::kEventTypeWarning, reason, message).second;
  };
  if (claim->Spec.VolumeName.empty()) {
    return lost("ClaimLost", "Bound claim has lost reference to PersistentVolume. Data on the volume is lost!");
  }
  Error err;
  VolumeRef volume = CachedVolume(claim->Spec.VolumeName, &err);
  if (err) return err;
  if (!volume) return lost("ClaimLost", "Bound claim has lost its PersistentVolume. Data on the volume is lost!");
  UNICORV_V(4)("synchronizing bound PersistentVolumeClaim[{}]: volume {} found: {}", key,
               base::strings::Quote(volume->ObjectMeta.Name),
               VolumeStatus(*volume));
  // The volume lost its side of the binding while the claim kept its own. Nobody else holds the
  // volume, so binding again restores the reference.
  if (!volume->Spec.ClaimRef) {
    UNICORV_V(4)("synchronizing bound PersistentVolumeClaim[{}]: volume is unbound, fixing", key);
    return Bind(volume, claim);
  }
  if (volume->Spec.ClaimRef->UID == claim->ObjectMeta.UID) {
    UNICORV_V(4)("synchronizing bound PersistentVolumeClaim[{}]: claim is already correctly bound", key);
    // Bind is called even though the reference is right, because an earlier run may have failed
    // before saving a phase or the claim's status. If everything is in place, it writes nothing.
    return Bind(volume, claim);
  }
  return lost("ClaimMisbound", "Two claims are bound to the same volume, this one is bound incorrectly");
}

// Looks up the claim by the namespace and name in ClaimRef, which must not be null. A null claim
// without an error means it does not exist. The UID is not compared here, so callers must check
// that the claim found is the one the volume was bound to.
std::pair<ClaimRef, Error> PersistentVolumeController::ClaimOfVolume(const v1::PersistentVolume& volume) {
  const std::string key = ClaimRefToClaimKey(*volume.Spec.ClaimRef);
  auto found = claims_->GetByKey(key);
  if (!found.ok()) return {nullptr, Error(found.status())};
  if (found->second) {
    const auto* ref = found->first.object_ref();
    auto c = ref ? client::listers::As<v1::PersistentVolumeClaim>(*ref) : nullptr;
    // An entry that is not a claim is an error. Returning null without one would say "claim gone"
    // and could get the volume reclaimed.
    if (!c) return {nullptr, Error(base::Internal(fmt::format("Cannot convert object from claim cache to claim!?: {}",
                                                              found->first.Describe())))};
    return {c, {}};
  }
  // Not cached: only the API server can tell that the claim is gone.
  auto [fresh, err] = api_->GetClaim(volume.Spec.ClaimRef->Namespace, volume.Spec.ClaimRef->Name);
  // Only a definite "not found" counts as gone. Other API errors are passed on, so that an outage
  // does not make bound volumes look released.
  if (apierrors::IsNotFound(err)) return {nullptr, {}};
  if (err) return {nullptr, err};
  // The fetched claim is stored for later lookups. It answers this call whether or not the cache
  // accepts it.
  auto c = std::make_shared<const v1::PersistentVolumeClaim>(std::move(fresh));
  (void)StoreClaimUpdate(c);
  return {c, {}};
}

// Brings a volume's phase in line with its claim. No claim or a bare reservation gives Available,
// and a claim that points back gives Bound. A vanished claim starts reclaiming, and a claim bound
// elsewhere leads to deletion or unbinding.
Error PersistentVolumeController::SyncVolume(const VolumeRef& volume) {
  const std::string& name = volume->ObjectMeta.Name;
  UNICORV_V(4)("synchronizing PersistentVolume[{}]: {}", name, VolumeStatus(*volume));
  if (!volume->Spec.ClaimRef) {
    UNICORV_V(4)("synchronizing PersistentVolume[{}]: volume is unused", name);
    return UpdateVolumePhase(volume, "Available", "").second;
  }
  const std::string key = ClaimRefToClaimKey(*volume->Spec.ClaimRef);
  // A reference without a UID reserves the volume for a claim by name, and no claim has taken it
  // yet. It has to be caught before the lookup, or a claim that does not exist yet would read as
  // deleted.
  if (volume->Spec.ClaimRef->UID.empty()) {
    UNICORV_V(4)("synchronizing PersistentVolume[{}]: volume is pre-bound to claim {}", name, key);
    return UpdateVolumePhase(volume, "Available", "").second;
  }
  UNICORV_V(4)("synchronizing PersistentVolume[{}]: volume is bound to claim {}", name, key);
  auto [claim, err] = ClaimOfVolume(*volume);
  if (err) return err;
  if (claim) {
    UNICORV_V(4)("synchronizing PersistentVolume[{}]: claim {} found: {}", name, key, ClaimStatus(*claim));
    // The same name with another UID is a new claim. With a reference to UID "a1" and a found
    // claim "b2", the volume belonged to the deleted "a1", so it goes on as if no claim existed.
    if (claim->ObjectMeta.UID != volume->Spec.ClaimRef->UID) {
      UNICORV_V(4)("synchronizing PersistentVolume[{}]: claim {} has different UID, the old one must have been deleted",
                   name, key);
      claim = nullptr;
    }
  } else {
    UNICORV_V(4)("synchronizing PersistentVolume[{}]: claim {} not found", name, key);
  }
  const std::string& phase = volume->Status.Phase;
  // Saves Released first and then passes the saved volume to ReclaimVolume. A volume already
  // Released or Failed keeps its phase and is reclaimed again, which is how failed deletions and
  // recycles get retried on later syncs.
  auto release = [&]() -> Error {
    VolumeRef v = volume;
    if (phase != "Released" && phase != "Failed") {
      auto [saved, e] = UpdateVolumePhase(volume, "Released", "");
      // Without a saved Released phase nothing is reclaimed; the next sync starts over.
      if (e) return e;
      v = saved;
    }
    return ReclaimVolume(v);
  };
  if (!claim) {
    if (phase != "Released" && phase != "Failed") {
      UNICORV_V(2)("volume {} is released and reclaim policy {} will be executed", base::strings::Quote(name),
                   base::strings::Quote(volume->Spec.PersistentVolumeReclaimPolicy));
    }
    return release();
  }
  if (claim->Spec.VolumeName.empty()) {
    if (Has(volume->ObjectMeta.Annotations, kAnnBoundByController)) {
      UNICORV_V(4)("synchronizing PersistentVolume[{}]: volume not bound yet, waiting for syncClaim to fix it", name);
    } else {
      UNICORV_V(4)("synchronizing PersistentVolume[{}]: volume was bound and got unbound (by user?), waiting for "
                   "syncClaim to fix it",
                   name);
    }
    // The claim exists but does not name this volume yet. Completing the binding is the claim
    // side's job, so its key is queued and the volume is left unchanged. The two cases above
    // differ only in their log text.
    claim_queue_->Add(key);
    return {};
  }
  if (claim->Spec.VolumeName == name) {
    UNICORV_V(4)("synchronizing PersistentVolume[{}]: all is bound", name);
    return UpdateVolumePhase(volume, "Bound", "").second;
  }
  // The claim settled on another volume. One that was provisioned dynamically with policy Delete
  // has no other use, so it is removed instead of being offered to other claims.
  if (Has(volume->ObjectMeta.Annotations, kAnnDynamicallyProvisioned) &&
      volume->Spec.PersistentVolumeReclaimPolicy == "Delete") {
    if (phase != "Released" && phase != "Failed") {
      UNICORV_V(2)("dynamically volume {} is released and it will be deleted", base::strings::Quote(name));
    }
    return release();
  }
  if (Has(volume->ObjectMeta.Annotations, kAnnBoundByController)) {
    UNICORV_V(4)("synchronizing PersistentVolume[{}]: volume is bound by controller to a claim that is bound to another "
                 "volume, unbinding",
                 name);
  } else {
    UNICORV_V(4)("synchronizing PersistentVolume[{}]: volume is bound by user to a claim that is bound to another "
                 "volume, waiting for the claim to get unbound",
                 name);
  }
  // Either way the volume lets go of the claim. The branches above only log; UnbindVolume itself
  // reads the annotation to decide how much of the reference to remove.
  return UnbindVolume(volume);
}

// Sets the phase and copies access modes and capacity from the volume, or clears them if the
// volume is null. It returns the claim to carry on with: the saved one after a write, or the one
// passed in if nothing was written.
std::pair<ClaimRef, Error> PersistentVolumeController::UpdateClaimStatus(const ClaimRef& claim, const std::string& phase,
                                                                         const VolumeRef& volume) {
  const std::string key = ClaimToClaimKey(*claim);
  UNICORV_V(4)("updating PersistentVolumeClaim[{}] status: set phase {}", key, phase);
  // Claims are shared as const objects, so changes go to a copy. The dirty flag records whether
  // the copy differs enough to be worth an API call.
  auto copy = *claim;
  bool dirty = false;
  if (copy.Status.Phase != phase) {
    copy.Status.Phase = phase;
    dirty = true;
  }
  if (volume) {
    if (copy.Status.AccessModes != volume->Spec.AccessModes) {
      copy.Status.AccessModes = volume->Spec.AccessModes;
      dirty = true;
    }
    auto vs = volume->Spec.Capacity.find("storage");
    if (vs == volume->Spec.Capacity.end()) {
      // Leaves before any write, so the new phase is not saved either.
      return {claim, Error(base::FailedPrecondition(
                         fmt::format("PersistentVolume {} is without a storage capacity",
                                     base::strings::Quote(volume->ObjectMeta.Name))))};
    }
    auto cs = copy.Status.Capacity.find("storage");
    // Only the "storage" entry is compared, but the whole capacity map is copied when it differs.
    // A difference in another entry alone causes no write.
    if (cs == copy.Status.Capacity.end() || cs->second.Cmp(vs->second) != 0) {
      copy.Status.Capacity = volume->Spec.Capacity;
      dirty = true;
    }
  } else {
    if (!copy.Status.AccessModes.empty()) {
      copy.Status.AccessModes.clear();
      dirty = true;
    }
    if (!copy.Status.Capacity.empty()) {
      copy.Status.Capacity.clear();
      dirty = true;
    }
  }
  // Skipping the call matters because syncs repeat. An update with no change would still cost a
  // request on each pass.
  if (!dirty) {
    UNICORV_V(4)("updating PersistentVolumeClaim[{}] status: phase {} already set", key, phase);
    return {claim, {}};
  }
  auto [saved, err] = api_->UpdateClaimStatus(copy);
  if (err) {
    UNICORV_V(4)("updating PersistentVolumeClaim[{}] status: set phase {} failed: {}", key, phase, err.Text());
    return {claim, err};
  }
  // The server's answer is kept rather than the local copy, since it carries the new resource
  // version that the next update of this claim has to present.
  auto answer = std::make_shared<const v1::PersistentVolumeClaim>(std::move(saved));
  if (auto st = StoreClaimUpdate(answer); !st.ok()) {
    UNICORV_V(4)("updating PersistentVolumeClaim[{}] status: cannot update internal cache: {}", key,
                 st.status().message());
    // The API write has already succeeded at this point, so the saved claim is returned together
    // with the cache error.
    return {answer, Error(st.status())};
  }
  UNICORV_V(2)("claim {} entered phase {}", base::strings::Quote(key), base::strings::Quote(phase));
  return {answer, {}};
}

std::pair<ClaimRef, Error> PersistentVolumeController::UpdateClaimStatusWithEvent(
    const ClaimRef& claim, const std::string& phase, const VolumeRef& volume, const std::string& type,
    const std::string& reason, const std::string& message) {
  const std::string key = ClaimToClaimKey(*claim);
  UNICORV_V(4)("updating updateClaimStatusWithEvent[{}]: set phase {}", key, phase);
  // An unchanged phase ends the call before the event, so repeated syncs do not repeat the
  // warning. It also means that the access modes and capacity are not refreshed in that case.
  if (claim->Status.Phase == phase) {
    UNICORV_V(4)("updating updateClaimStatusWithEvent[{}]: phase {} already set", key, phase);
    return {claim, {}};
  }
  auto [saved, err] = UpdateClaimStatus(claim, phase, volume);
  if (err) return {saved, err};
  UNICORV_V(3)("claim {} changed status to {}: {}", base::strings::Quote(key), base::strings::Quote(phase), message);
  Event(*saved, type, reason, message);
  return {saved, {}};
}

// Saves phase and message through the status update only. Spec changes need a separate
// UpdateVolume call, which is why Bind and UnbindVolume each write the volume twice.
std::pair<VolumeRef, Error> PersistentVolumeController::UpdateVolumePhase(const VolumeRef& volume,
                                                                          const std::string& phase,
                                                                          const std::string& message) {
  const std::string& name = volume->ObjectMeta.Name;
  UNICORV_V(4)("updating PersistentVolume[{}]: set phase {}", name, phase);
  // Only the phase is compared. If a volume is already Failed, a call with a new message writes
  // nothing and the first message stays.
  if (volume->Status.Phase == phase) {
    UNICORV_V(4)("updating PersistentVolume[{}]: phase {} already set", name, phase);
    return {volume, {}};
  }
  auto copy = *volume;
  copy.Status.Phase = phase;
  copy.Status.Message = message;
  auto [saved, err] = api_->UpdateVolumeStatus(copy);
  if (err) {
    UNICORV_V(4)("updating PersistentVolume[{}]: set phase {} failed: {}", name, phase, err.Text());
    return {volume, err};
  }
  auto answer = std::make_shared<const v1::PersistentVolume>(std::move(saved));
  if (auto st = StoreVolumeUpdate(answer); !st.ok()) {
    UNICORV_V(4)("updating PersistentVolume[{}]: cannot update internal cache: {}", name, st.status().message());
    // As with claims, the saved volume comes back with the error, because only the cache step
    // failed.
    return {answer, Error(st.status())};
  }
  UNICORV_V(2)("volume {} entered phase {}", base::strings::Quote(name), base::strings::Quote(phase));
  return {answer, {}};
}

std::pair<VolumeRef, Error> PersistentVolumeController::UpdateVolumePhaseWithEvent(
    const VolumeRef& volume, const std::string& phase, const std::string& type, const std::string& reason,
    const std::string& message) {
  const std::string& name = volume->ObjectMeta.Name;
  UNICORV_V(4)("updating updateVolumePhaseWithEvent[{}]: set phase {}", name, phase);
  // UpdateVolumePhase also reports success when the phase was already set. Without this check the
  // event would be sent again at each sync of a Failed volume.
  if (volume->Status.Phase == phase) {
    UNICORV_V(4)("updating updateVolumePhaseWithEvent[{}]: phase {} already set", name, phase);
    return {volume, {}};
  }
  auto [saved, err] = UpdateVolumePhase(volume, phase, message);
  if (err) return {saved, err};
  UNICORV_V(3)("volume {} changed status to {}: {}", base::strings::Quote(name), base::strings::Quote(phase), message);
  Event(*saved, type, reason, message);
  return {saved, {}};
}

// Writes the volume's half of a binding: a full reference to the claim and, if the controller
// chose the pair, the bound-by-controller mark. An already matching volume is returned without an
// API call.
std::pair<VolumeRef, Error> PersistentVolumeController::BindVolumeToClaim(const VolumeRef& volume,
                                                                          const ClaimRef& claim) {
  const std::string& name = volume->ObjectMeta.Name;
  const std::string key = ClaimToClaimKey(*claim);
  UNICORV_V(4)("updating PersistentVolume[{}]: binding to {}", name, base::strings::Quote(key));
  // Taken from the volume as passed in, before the copy gets its new reference; afterwards the
  // answer would no longer tell whether the volume had pointed to this claim beforehand.
  const bool bound = IsVolumeBoundToClaim(*volume, *claim);
  auto copy = *volume;
  bool dirty = false;
  const auto& ref = volume->Spec.ClaimRef;
  // Name, namespace and UID decide. The resource version in the reference is left out, since it
  // changes with each update of the claim and would force a write every time.
  if (!ref || ref->Name != claim->ObjectMeta.Name || ref->Namespace != claim->ObjectMeta.Namespace ||
      ref->UID != claim->ObjectMeta.UID) {
    copy.Spec.ClaimRef = ClaimReference(*claim);
    dirty = true;
  }
  // The mark records who made the link. A volume that already pointed to the claim does not get
  // it, so UnbindVolume later keeps the user's reservation instead of erasing it.
  if (!bound && !Has(copy.ObjectMeta.Annotations, kAnnBoundByController)) {
    copy.ObjectMeta.Annotations[kAnnBoundByController] = "yes";
    dirty = true;
  }
  if (!dirty) {
    UNICORV_V(4)("updating PersistentVolume[{}]: already bound to {}", name, base::strings::Quote(key));
    return {volume, {}};
  }
  UNICORV_V(2)("claim {} bound to volume {}", base::strings::Quote(key), base::strings::Quote(name));
  auto [saved, err] = api_->UpdateVolume(copy);
  if (err) {
    UNICORV_V(4)("updating PersistentVolume[{}]: binding to {} failed: {}", name, base::strings::Quote(key),
                 err.Text());
    return {volume, err};
  }
  auto answer = std::make_shared<const v1::PersistentVolume>(std::move(saved));
  if (auto st = StoreVolumeUpdate(answer); !st.ok()) {
    UNICORV_V(4)("updating PersistentVolume[{}]: cannot update internal cache: {}", name, st.status().message());
    return {answer, Error(st.status())};
  }
  UNICORV_V(4)("updating PersistentVolume[{}]: bound to {}", name, base::strings::Quote(key));
  return {answer, {}};
}

// Writes the claim's half: the volume name, the bound-by-controller mark if the controller filled
// in that name, and the bind-completed mark. All of them go into one update, so they are saved
// together or not at all.
std::pair<ClaimRef, Error> PersistentVolumeController::BindClaimToVolume(const ClaimRef& claim,
                                                                         const VolumeRef& volume) {
  const std::string key = ClaimToClaimKey(*claim);
  const std::string& name = volume->ObjectMeta.Name;
  UNICORV_V(4)("updating PersistentVolumeClaim[{}]: binding to {}", key, base::strings::Quote(name));
  auto copy = *claim;
  bool dirty = false;
  // If the user named the volume, this block is skipped and the claim gets no bound-by-controller
  // mark.
  if (claim->Spec.VolumeName != name) {
    copy.Spec.VolumeName = name;
    if (!Has(copy.ObjectMeta.Annotations, kAnnBoundByController)) copy.ObjectMeta.Annotations[kAnnBoundByController] = "yes";
    dirty = true;
  }
  // From the moment this is saved, SyncClaim takes the bound path, where a missing volume means
  // Lost. That is why the volume's side has to be saved earlier.
  if (!Has(copy.ObjectMeta.Annotations, kAnnBindCompleted)) {
    copy.ObjectMeta.Annotations[kAnnBindCompleted] = "yes";
    dirty = true;
  }
  if (!dirty) {
    UNICORV_V(4)("updating PersistentVolumeClaim[{}]: already bound to {}", key, base::strings::Quote(name));
    return {claim, {}};
  }
  UNICORV_V(2)("volume {} bound to claim {}", base::strings::Quote(name), base::strings::Quote(key));
  auto [saved, err] = api_->UpdateClaim(copy);
  if (err) {
    UNICORV_V(4)("updating PersistentVolumeClaim[{}]: binding to {} failed: {}", key, base::strings::Quote(name),
                 err.Text());
    return {claim, err};
  }
  auto answer = std::make_shared<const v1::PersistentVolumeClaim>(std::move(saved));
  if (auto st = StoreClaimUpdate(answer); !st.ok()) {
    UNICORV_V(4)("updating PersistentVolumeClaim[{}]: cannot update internal cache: {}", key, st.status().message());
    return {answer, Error(st.status())};
  }
  UNICORV_V(4)("updating PersistentVolumeClaim[{}]: bound to {}", key, base::strings::Quote(name));
  return {answer, {}};
}

// Saves a binding in four writes: volume, volume phase, claim, claim status. The volume comes
// first because its reference reserves it for this claim. If a later write fails, the error is
// returned without a rollback, and the next sync calls Bind again, which skips the finished steps
// and does the rest.
Error PersistentVolumeController::Bind(const VolumeRef& volume, const ClaimRef& claim) {
  const std::string& name = volume->ObjectMeta.Name;
  const std::string key = ClaimToClaimKey(*claim);
  UNICORV_V(4)("binding volume {} to claim {}", base::strings::Quote(name), base::strings::Quote(key));
  auto [v1_, e1] = BindVolumeToClaim(volume, claim);
  if (e1) {
    UNICORV_V(3)("error binding volume {} to claim {}: failed saving the volume: {}", base::strings::Quote(name),
                 base::strings::Quote(key), e1.Text());
    return e1;
  }
  // Each step works on the object returned by the one before. Using the original volume here would
  // send an outdated resource version after the first write.
  auto [v2, e2] = UpdateVolumePhase(v1_, "Bound", "");
  if (e2) {
    UNICORV_V(3)("error binding volume {} to claim {}: failed saving the volume status: {}", base::strings::Quote(name),
                 base::strings::Quote(key),
                 e2.Text());
    return e2;
  }
  auto [c1, e3] = BindClaimToVolume(claim, v2);
  if (e3) {
    UNICORV_V(3)("error binding volume {} to claim {}: failed saving the claim: {}", base::strings::Quote(name),
                 base::strings::Quote(key), e3.Text());
    return e3;
  }
  // The volume is passed so that its capacity and access modes reach the claim's status. A volume
  // without a storage capacity fails only here, after the other three steps were saved.
  auto [c2, e4] = UpdateClaimStatus(c1, "Bound", v2);
  if (e4) {
    UNICORV_V(3)("error binding volume {} to claim {}: failed saving the claim status: {}", base::strings::Quote(name),
                 base::strings::Quote(key),
                 e4.Text());
    return e4;
  }
  UNICORV_V(4)("volume {} bound to claim {}", base::strings::Quote(name), base::strings::Quote(key));
  UNICORV_V(4)("volume {} status after binding: {}", base::strings::Quote(name), VolumeStatus(*v2));
  UNICORV_V(4)("claim {} status after binding: {}", base::strings::Quote(key), ClaimStatus(*c2));
  return {};
}

// Takes the claim off a volume and makes it Available again. ClaimRef must be set, as it is
// dereferenced right away. It serves both recycled volumes and those whose claim went to another
// volume.
Error PersistentVolumeController::UnbindVolume(const VolumeRef& volume) {
  const std::string& name = volume->ObjectMeta.Name;
  UNICORV_V(4)("updating PersistentVolume[{}]: rolling back binding from {}", name,
               base::strings::Quote(ClaimRefToClaimKey(*volume->Spec.ClaimRef)));
  auto copy = *volume;
  // A link made by the controller is removed completely, so any matching claim can take the
  // volume. One made by the user loses only its UID: "ns/c (uid: a1)" becomes "ns/c (uid: )", and
  // the volume stays reserved for that name.
  if (Has(copy.ObjectMeta.Annotations, kAnnBoundByController)) {
    copy.Spec.ClaimRef.reset();
    copy.ObjectMeta.Annotations.erase(kAnnBoundByController);
  } else {
    copy.Spec.ClaimRef->UID.clear();
  }
  auto [saved, err] = api_->UpdateVolume(copy);
  if (err) {
    UNICORV_V(4)("updating PersistentVolume[{}]: rollback failed: {}", name, err.Text());
    return err;
  }
  auto answer = std::make_shared<const v1::PersistentVolume>(std::move(saved));
  if (auto st = StoreVolumeUpdate(answer); !st.ok()) {
    UNICORV_V(4)("updating PersistentVolume[{}]: cannot update internal cache: {}", name, st.status().message());
    return Error(st.status());
  }
  UNICORV_V(4)("updating PersistentVolume[{}]: rolled back", name);
  // The phase follows the saved spec and uses the server's answer. If this last write fails, the
  // next SyncVolume sees an empty reference or UID and sets Available itself.
  return UpdateVolumePhase(answer, "Available", "").second;
}

}  // namespace unicorv::pkg::controller::volume::persistentvolume
