// The persistent-volume controller: binds claims to volumes, keeps bound
// pairs consistent, releases the volumes of deleted claims and reclaims them
// (retain, recycle or delete through volume plug-ins), and provisions volumes
// for claims of a storage class. Two private caches hold the newest version
// of every object seen (informer deliveries and the answers to its own
// writes); an older delivery never replaces a newer answer.
//
//   auto c = PersistentVolumeController::New(params);
//   c->Run(stop);  // blocks until stop
//
// Thread safety: one volume worker and one claim worker run syncs while
// operations (reclaim, provisioning) run on threads of their own; the caches
// are thread-safe stores and every write carries the version it read.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/clock/clock.h"
#include "client/informers/factory.h"
#include "client/tools/record/event.h"
#include "client/util/workqueue/queue.h"
#include "pkg/controller/volume/persistentvolume/index.h"
#include "pkg/controller/worker_runner.h"
#include "pkg/util/operationmap/operation_map.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::controller::volume::persistentvolume {

using Error = ::unicorv::machinery::util::errors::Error;
namespace storage = ::unicorv::pkg::apis::storage;

inline constexpr char kAnnBindCompleted[] = "pv.corvane.internal/bind-completed";
inline constexpr char kAnnBoundByController[] = "pv.corvane.internal/bound-by-controller";
inline constexpr char kAnnDynamicallyProvisioned[] = "pv.corvane.internal/provisioned-by";
inline constexpr char kAnnStorageProvisioner[] = "volume.beta.corvane.internal/storage-provisioner";

// The controller's API calls.
class VolumeAPI {
 public:
  virtual ~VolumeAPI() = default;
  virtual std::pair<v1::PersistentVolume, Error> GetVolume(const std::string& name) = 0;
  virtual std::pair<v1::PersistentVolume, Error> CreateVolume(const v1::PersistentVolume& v) = 0;
  virtual std::pair<v1::PersistentVolume, Error> UpdateVolume(const v1::PersistentVolume& v) = 0;
  virtual std::pair<v1::PersistentVolume, Error> UpdateVolumeStatus(const v1::PersistentVolume& v) = 0;
  // Deletes the volume of that name only while it is still the object of
  // that UID: a volume re-created under the name is never removed.
  virtual Error DeleteVolume(const std::string& name, const std::string& uid) = 0;
  virtual std::pair<v1::PersistentVolumeClaim, Error> GetClaim(const std::string& ns, const std::string& name) = 0;
  virtual std::pair<v1::PersistentVolumeClaim, Error> UpdateClaim(const v1::PersistentVolumeClaim& c) = 0;
  virtual std::pair<v1::PersistentVolumeClaim, Error> UpdateClaimStatus(const v1::PersistentVolumeClaim& c) = 0;
};
std::shared_ptr<VolumeAPI> NewClientsetVolumeAPI(std::shared_ptr<client::corvane::Clientset> cs);

struct ControllerParameters {
  std::shared_ptr<client::corvane::Clientset> CorvClient;
  base::clock::Duration SyncPeriod{};
  std::vector<std::shared_ptr<pkg::volume::VolumePlugin>> VolumePlugins;
  std::string ClusterName;
  client::informers::SharedInformerFactory* InformerFactory = nullptr;  // volumes, claims, classes
  std::shared_ptr<client::tools::record::EventRecorder> EventRecorder;  // null: events to the API server
  bool EnableDynamicProvisioning = false;
  std::shared_ptr<VolumeAPI> API;       // null: over CorvClient
  base::clock::Clock* Clock = nullptr;  // null: the real one
  // Handed to the plug-ins; null: no cloud.
  std::shared_ptr<::unicorv::pkg::cloudprovider::Interface> Cloud;
};

class PersistentVolumeController : public pkg::volume::VolumeHost,
                                   public std::enable_shared_from_this<PersistentVolumeController> {
 public:
  static base::Result<std::shared_ptr<PersistentVolumeController>> New(ControllerParameters p);
  ~PersistentVolumeController() override;

  // Waits for the informers, fills the caches (listing again until it
  // succeeds), then runs one volume and one claim worker until `stop`.
  void Run(std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<controller::StartedWorkers> Start(std::stop_token stop);

  // The decisions for one object (public for tests).
  Error SyncClaim(const ClaimRef& claim);
  Error SyncVolume(const VolumeRef& volume);
  // Stores unless the cache holds a newer version.
  base::Result<bool> StoreVolumeUpdate(const VolumeRef& volume);
  base::Result<bool> StoreClaimUpdate(const ClaimRef& claim);
  bool InitializeCaches();
  void DeleteVolumeFromCache(const VolumeRef& volume);
  void DeleteClaimFromCache(const ClaimRef& claim);
  // Until no operation runs (tests).
  void WaitForOperations() { operations_->WaitForCompletion(); }
  const std::shared_ptr<client::util::workqueue::Interface>& claim_queue() const { return claim_queue_; }
  const std::shared_ptr<client::util::workqueue::Interface>& volume_queue() const { return volume_queue_; }
  void set_pre_operation_hook(std::function<void(const std::string&)> h) { pre_operation_hook_ = std::move(h); }
  int create_provisioned_pv_retry_count = 5;
  base::clock::Duration create_provisioned_pv_interval = std::chrono::seconds(10);

  // The volume host offered to the plug-ins.
  std::shared_ptr<client::corvane::Clientset> GetCorvClient() const override { return client_; }
  ::unicorv::pkg::cloudprovider::Interface* GetCloudProvider() const override { return cloud_.get(); }
  std::string GetHostName() const override { return {}; }
  // No node of its own: nothing allocatable, the node's services refused.
  base::Result<v1::ResourceList> GetNodeAllocatable() const override { return v1::ResourceList{}; }

  explicit PersistentVolumeController(ControllerParameters p);

 protected:
  std::string RefusalText(std::string_view op) const override;

 private:
  friend class ControllerTestPeer;
  // Synchronisation and the writes of binding.
  Error SyncUnboundClaim(const ClaimRef& claim);
  Error SyncBoundClaim(const ClaimRef& claim);
  std::pair<ClaimRef, Error> UpdateClaimStatus(const ClaimRef& claim, const std::string& phase, const VolumeRef& volume);
  std::pair<ClaimRef, Error> UpdateClaimStatusWithEvent(const ClaimRef& claim, const std::string& phase,
                                                        const VolumeRef& volume, const std::string& type,
                                                        const std::string& reason, const std::string& message);
  std::pair<VolumeRef, Error> UpdateVolumePhase(const VolumeRef& volume, const std::string& phase,
                                                const std::string& message);
  std::pair<VolumeRef, Error> UpdateVolumePhaseWithEvent(const VolumeRef& volume, const std::string& phase,
                                                         const std::string& type, const std::string& reason,
                                                         const std::string& message);
  std::pair<VolumeRef, Error> BindVolumeToClaim(const VolumeRef& volume, const ClaimRef& claim);
  std::pair<ClaimRef, Error> BindClaimToVolume(const ClaimRef& claim, const VolumeRef& volume);
  Error Bind(const VolumeRef& volume, const ClaimRef& claim);
  Error UnbindVolume(const VolumeRef& volume);
  // The claim of a volume's reference: the cache, and when the cache has
  // none, the API server, so that only a claim really gone releases it.
  std::pair<ClaimRef, Error> ClaimOfVolume(const v1::PersistentVolume& volume);

  // Reclaiming.
  Error ReclaimVolume(const VolumeRef& volume);
  void ScheduleOperation(const std::string& name, std::function<base::Status()> op);
  base::Status RecycleVolumeOperation(const VolumeRef& volume);
  base::Status DeleteVolumeOperation(const VolumeRef& volume);
  base::Result<bool> IsVolumeReleased(const v1::PersistentVolume& volume);
  base::Result<bool> DoDeleteVolume(const VolumeRef& volume);
  // The plug-in that deletes the volume's asset; null when a provisioner
  // outside this process named in the volume's annotation owns it.
  base::Result<std::shared_ptr<pkg::volume::DeletableVolumePlugin>> FindDeletablePlugin(const VolumeRef& volume);
  // Relays the recycler pod's events onto the volume.
  pkg::volume::RecycleEventRecorder NewRecyclerEventRecorder(const VolumeRef& volume);

  // Provisioning.
  Error ProvisionClaim(const ClaimRef& claim);
  void ProvisionClaimOperation(const ClaimRef& claim);
  // The claim's class and the plug-in that provisions for it: no plug-in
  // and OK for a provisioner outside this process; an error for a class
  // that cannot be read or an internal provisioner not registered here.
  base::Status FindProvisionablePlugin(const v1::PersistentVolumeClaim& claim,
                                       std::shared_ptr<pkg::volume::ProvisionableVolumePlugin>* plugin,
                                       std::shared_ptr<const storage::StorageClass>* cls);
  std::pair<ClaimRef, Error> SetClaimProvisioner(const ClaimRef& claim, const storage::StorageClass& cls);

  // One key each; false once the queue shut down.
  bool VolumeWorker();
  bool ClaimWorker();
  // Stores the informer's object and syncs it, unless the cache holds a
  // newer version; sync failures are logged (conflicts at verbosity 3).
  void UpdateVolume(const VolumeRef& volume);
  void UpdateClaim(const ClaimRef& claim);
  void Enqueue(client::util::workqueue::Interface& q, const cache::Item& obj);
  void Event(const v1::PersistentVolume& v, const std::string& type, const std::string& reason,
             const std::string& message);
  void Event(const v1::PersistentVolumeClaim& c, const std::string& type, const std::string& reason,
             const std::string& message);
  VolumeRef CachedVolume(const std::string& name, Error* err);

  std::shared_ptr<client::corvane::Clientset> client_;
  std::shared_ptr<::unicorv::pkg::cloudprovider::Interface> cloud_;
  std::shared_ptr<VolumeAPI> api_;
  base::clock::Clock* const clock_;
  std::unique_ptr<client::tools::record::EventBroadcaster> broadcaster_;
  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
  pkg::volume::VolumePluginMgr plugins_;
  bool enable_dynamic_provisioning_ = false;
  std::string cluster_name_;
  client::listers::core::v1::PersistentVolumeLister volume_lister_;
  client::listers::core::v1::PersistentVolumeClaimLister claim_lister_;
  client::listers::storage::v1::StorageClassLister class_lister_;
  std::vector<std::function<bool()>> synced_;
  PersistentVolumeOrderedIndex volumes_;
  std::shared_ptr<cache::Store> claims_;
  std::shared_ptr<client::util::workqueue::Interface> claim_queue_;
  std::shared_ptr<client::util::workqueue::Interface> volume_queue_;
  std::unique_ptr<pkg::util::operationmap::OperationMap> operations_;
  std::function<void(const std::string&)> pre_operation_hook_;
  std::stop_source stop_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> forward_stop_;
};

std::string ClaimToClaimKey(const v1::PersistentVolumeClaim& c);
std::string ClaimRefToClaimKey(const v1::ObjectReference& r);

}  // namespace unicorv::pkg::controller::volume::persistentvolume
