// Dynamic provisioning of volumes for claims of a storage class.
#include <fmt/format.h>

#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "client/tools/record/event.h"
#include "machinery/api/errors/errors.h"
#include "pkg/controller/volume/persistentvolume/pv_controller.h"

namespace unicorv::pkg::controller::volume::persistentvolume {

namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace record = ::unicorv::client::tools::record;
// Marks provisioners that must have a plugin here. FindProvisionablePlugin reports a missing
// plugin as an error for this prefix and as an external provisioner for other names.
constexpr char kInternalPrefix[] = "corvane.internal/";

}  // namespace

// Only schedules the work, so the empty error says nothing about the outcome; that shows up in
// events, logs and the saved objects. With provisioning switched off it does nothing and still
// reports success.
Error PersistentVolumeController::ProvisionClaim(const ClaimRef& claim) {
  if (!enable_dynamic_provisioning_) return {};
  const std::string key = ClaimToClaimKey(*claim);
  UNICORV_V(4)("provisionClaim[{}]: started", key);
  // The scheduled closure holds the controller weakly, so pending work does not keep it alive; if
  // it is gone by then, the work is dropped. The claim is held strongly and stays as it was when
  // scheduled.
  std::weak_ptr<PersistentVolumeController> weak = weak_from_this();
  // The UID in the operation name keeps a re-created claim apart from an earlier one with the same
  // namespace and name.
  ScheduleOperation(fmt::format("provision-{}[{}]", key, claim->ObjectMeta.UID), [weak, claim] {
    if (auto self = weak.lock()) self->ProvisionClaimOperation(claim);
    return base::OkStatus();
  });
  return {};
}

// Records on the claim which provisioner is responsible. The returned claim is the one to go on
// with: the input if nothing was written or the write failed, otherwise the one the API returned,
// even if caching it failed.
std::pair<ClaimRef, Error> PersistentVolumeController::SetClaimProvisioner(const ClaimRef& claim,
                                                                           const storage::StorageClass& cls) {
  auto it = claim->ObjectMeta.Annotations.find(kAnnStorageProvisioner);
  // A claim that already carries the right value is not written again, so repeated runs cause no
  // needless updates.
  if (it != claim->ObjectMeta.Annotations.end() && it->second == cls.Provisioner) return {claim, {}};
  // The claim is shared and const, so the change is made on a copy.
  auto copy = *claim;
  copy.ObjectMeta.Annotations[kAnnStorageProvisioner] = cls.Provisioner;
  auto [saved, err] = api_->UpdateClaim(copy);
  if (err) return {claim, err};
  auto answer = std::make_shared<const v1::PersistentVolumeClaim>(std::move(saved));
  if (auto st = StoreClaimUpdate(answer); !st.ok()) return {answer, Error(st.status())};
  return {answer, {}};
}

// Has three outcomes: an error; success with plugin and class; or success with the class alone,
// which means an external provisioner. Callers must test the plugin for null even when the status
// is OK.
base::Status PersistentVolumeController::FindProvisionablePlugin(
    const v1::PersistentVolumeClaim& claim, std::shared_ptr<pkg::volume::ProvisionableVolumePlugin>* plugin,
    std::shared_ptr<const storage::StorageClass>* cls) {
  const std::string class_name = GetClaimClass(claim);
  auto [found, err] = class_lister_.Get(class_name);
  if (err) return err.ToStatus();
  if (!found) return base::NotFound(fmt::format("storageclass {} not found", base::strings::Quote(class_name)));
  *cls = found;
  auto p = plugins_.FindProvisionablePluginByName(found->Provisioner);
  if (p.ok()) {
    *plugin = *p;
    return base::OkStatus();
  }
  // Any other provisioner is an external one: the claim waits for it.
  if (found->Provisioner.starts_with(kInternalPrefix)) return p.status();
  return base::OkStatus();
}

// Runs in a fixed order: find the class and plugin, record the provisioner, check that the volume
// is absent, create the storage, then save the volume object. It returns nothing, so each early
// exit logs its reason, and many also put an event on the claim.
void PersistentVolumeController::ProvisionClaimOperation(const ClaimRef& original) {
  const std::string key = ClaimToClaimKey(*original);
  const std::string class_name = GetClaimClass(*original);
  UNICORV_V(4)("provisionClaimOperation [{}] started, class: {}", key, base::strings::Quote(class_name));

  std::shared_ptr<pkg::volume::ProvisionableVolumePlugin> plugin;
  std::shared_ptr<const storage::StorageClass> cls;
  if (base::Status find = FindProvisionablePlugin(*original, &plugin, &cls); !find.ok()) {
    Event(*original, record::kEventTypeWarning, "ProvisioningFailed", find.message());
    UNICORV_V(2)("error finding provisioning plugin for claim {}: {}", key, find.message());
    return;
  }
  // Everything below uses the returned claim, since the update may have given it a new resource
  // version, which is later copied into the volume's reference. A failure here stops the run
  // before any storage exists.
  auto [claim, serr] = SetClaimProvisioner(original, *cls);
  if (serr) {
    UNICORV_V(2)("error saving claim {}: {}", key, serr.Text());
    return;
  }
  // The provisioner's name is already saved on the claim at this point, and there is nothing more
  // to do here but tell the user what the claim waits for.
  if (!plugin) {
    std::string msg = fmt::format(
        "waiting for a volume to be created, either by external provisioner {} or manually created by system "
        "administrator",
        base::strings::Quote(cls->Provisioner));
    Event(*claim, record::kEventTypeNormal, "ExternalProvisioning", msg);
    UNICORV_V(3)("provisioning claim {}: {}", base::strings::Quote(key), msg);
    return;
  }
  // The name depends only on the claim's UID, so a later run for the same claim looks up the same
  // volume and stops if it was made before. UID "abc" gives "pvc-abc".
  const std::string pv_name = "pvc-" + claim->ObjectMeta.UID;
  // Only a volume known to be absent is made.
  if (auto [existing, gerr] = api_->GetVolume(pv_name); !gerr) {
    UNICORV_V(4)("provisionClaimOperation [{}]: volume already exists, skipping", key);
    return;
  } else if (!apierrors::IsNotFound(gerr)) {
    UNICORV_V(3)("provisionClaimOperation [{}]: cannot read volume {}: {}", key, pv_name, gerr.Text());
    return;
  }
  pkg::volume::VolumeOptions options;
  options.PersistentVolumeReclaimPolicy = "Delete";
  options.PVName = pv_name;
  options.PVC = claim;
  options.ClusterName = cluster_name_;
  options.CloudTags = {{"corvane.internal/created-for/pvc/namespace", claim->ObjectMeta.Namespace},
                       {"corvane.internal/created-for/pvc/name", claim->ObjectMeta.Name},
                       {"corvane.internal/created-for/pv/name", pv_name}};
  // A class without parameters passes an empty map.
  options.Parameters = cls->Parameters.value_or(std::map<std::string, std::string>{});
  auto provisioner = plugin->NewProvisioner(options);
  if (!provisioner.ok()) {
    std::string msg = fmt::format("Failed to create provisioner: {}", provisioner.status().message());
    UNICORV_V(2)("failed to create provisioner for claim {} with StorageClass {}: {}", base::strings::Quote(key),
                 base::strings::Quote(class_name),
                 provisioner.status().message());
    Event(*claim, record::kEventTypeWarning, "ProvisioningFailed", msg);
    return;
  }
  auto made = (*provisioner)->Provision();
  if (!made.ok()) {
    std::string msg =
        fmt::format("Failed to provision volume with StorageClass {}: {}", base::strings::Quote(class_name),
                    made.status().message());
    UNICORV_V(2)("failed to provision volume for claim {} with StorageClass {}: {}", base::strings::Quote(key),
                 base::strings::Quote(class_name),
                 made.status().message());
    Event(*claim, record::kEventTypeWarning, "ProvisioningFailed", msg);
    return;
  }
  // Storage now exists without an API object. The steps below must save the volume, delete the
  // storage or report what is left behind.
  v1::PersistentVolume volume = std::move(*made);
  UNICORV_V(3)("volume {} for claim {} created", base::strings::Quote(volume.ObjectMeta.Name),
               base::strings::Quote(key));
  // A name chosen by the plugin is kept; the fallback gives the later create, lookup and cleanup a
  // name to work with.
  if (volume.ObjectMeta.Name.empty()) volume.ObjectMeta.Name = pv_name;
  v1::ObjectReference ref;
  ref.Kind = "PersistentVolumeClaim";
  ref.APIVersion = "v1";
  ref.Namespace = claim->ObjectMeta.Namespace;
  ref.Name = claim->ObjectMeta.Name;
  ref.UID = claim->ObjectMeta.UID;
  ref.ResourceVersion = claim->ObjectMeta.ResourceVersion;
  // The reference, UID included, is set before the volume is first saved, so it does not appear as
  // a free volume that a search could give to another claim.
  volume.Spec.ClaimRef = ref;
  volume.Status.Phase = "Bound";
  volume.Spec.StorageClassName = class_name;
  volume.ObjectMeta.Annotations[kAnnBoundByController] = "yes";
  volume.ObjectMeta.Annotations[kAnnDynamicallyProvisioned] = plugin->GetPluginName();

  Error last;
  // Creating the storage is not repeated, only the saving of its object. The last error is kept
  // for the event if all attempts fail.
  for (int i = 0; i < create_provisioned_pv_retry_count; ++i) {
    UNICORV_V(4)("provisionClaimOperation [{}]: trying to save volume {}", key, volume.ObjectMeta.Name);
    auto [saved, err] = api_->CreateVolume(volume);
    if (!err) {
      UNICORV_V(3)("volume {} for claim {} saved", base::strings::Quote(volume.ObjectMeta.Name),
                   base::strings::Quote(key));
      // A failed cache update is only logged: the volume is already saved in the API, so going on
      // to cleanup would delete storage in use.
      if (auto st = StoreVolumeUpdate(std::make_shared<const v1::PersistentVolume>(std::move(saved))); !st.ok()) {
        UNICORV_V(4)("provisionClaimOperation [{}]: cannot update internal cache: {}", volume.ObjectMeta.Name,
                     st.status().message());
      }
      UNICORV_V(2)("volume {} provisioned for claim {}", base::strings::Quote(volume.ObjectMeta.Name),
                   base::strings::Quote(key));
      Event(*claim, record::kEventTypeNormal, "ProvisioningSucceeded",
            fmt::format("Successfully provisioned volume {} using {}", volume.ObjectMeta.Name, plugin->GetPluginName()));
      return;
    }
    last = err;
    UNICORV_V(3)("failed to save volume {} for claim {}: {}", base::strings::Quote(volume.ObjectMeta.Name),
                 base::strings::Quote(key), err.Text());
    // A false return ends the retries early, but control still passes to the cleanup below, so the
    // storage is not forgotten.
    if (!clock_->Sleep(create_provisioned_pv_interval, stop_.get_token())) break;
  }
  std::string msg = fmt::format("Error creating provisioned PV object for claim {}: {}. Deleting the volume.", key,
                                last.Text());
  UNICORV_V(3)("{}", msg);
  Event(*claim, record::kEventTypeWarning, "ProvisioningFailed", msg);
  // A volume of that name that is live owns the storage: never clean it up.
  if (auto [v, gerr] = api_->GetVolume(volume.ObjectMeta.Name); !apierrors::IsNotFound(gerr)) {
    // A create can report an error and still have stored the object. Only a clear not-found answer
    // allows deletion; a failed read also keeps the storage.
    base::LogError("provisionClaimOperation [{}]: volume {} may exist, its storage is kept", key,
                   volume.ObjectMeta.Name);
    return;
  }
  auto unsaved = std::make_shared<const v1::PersistentVolume>(volume);
  base::Status del;
  for (int i = 0; i < create_provisioned_pv_retry_count; ++i) {
    // Three answers are told apart: true means deleted, false means no deleter was found, so
    // another try would not help, and an error is worth retrying.
    auto deleted = DoDeleteVolume(unsaved);
    if (deleted.ok() && *deleted) {
      UNICORV_V(4)("provisionClaimOperation [{}]: cleaning volume {} succeeded", key, volume.ObjectMeta.Name);
      return;
    }
    if (deleted.ok()) {
      base::LogError("Error finding internal deleter for volume plugin {}",
                     base::strings::Quote(plugin->GetPluginName()));
      return;
    }
    del = deleted.status();
    UNICORV_V(3)("failed to delete volume {}: {}", base::strings::Quote(volume.ObjectMeta.Name), del.message());
    if (!clock_->Sleep(create_provisioned_pv_interval, stop_.get_token())) break;
  }
  // Reached when the attempts run out or the wait is cut short. The storage may still exist with
  // no volume object pointing to it, so the event asks for manual deletion.
  msg = fmt::format("Error cleaning provisioned volume for claim {}: {}. Please delete manually.", key, del.message());
  UNICORV_V(2)("{}", msg);
  Event(*claim, record::kEventTypeWarning, "ProvisioningCleanupFailed", msg);
}

}  // namespace unicorv::pkg::controller::volume::persistentvolume
