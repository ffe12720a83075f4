// The provision controller: turns claims of a storage class that names its
// provisioner into volumes, and deletes the released volumes it made. One
// controller is elected per claim through a lease kept on the claim itself
// (claim_lock.h), so several controllers of one provisioner name make one
// volume per claim. The work runs as named operations, at most one per name.
//
//   auto c = ProvisionController::New(api, factory, "cvz.internal/x", plugin, "v1.7.5", {});
//   factory->Start(stop);
//   c->Run(stop);  // blocks until stop
//
// Thread safety: informer threads call the handlers while operations run on
// threads of their own; the elector table and failure counts are guarded.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <stop_token>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "client/informers/factory.h"
#include "client/tools/leaderelection/leaderelection.h"
#include "client/tools/record/event.h"
#include "pkg/unicorv/provisioner/api.h"
#include "pkg/unicorv/provisioner/provisioner.h"
#include "pkg/util/operationmap/operation_map.h"

namespace unicorv::pkg::unicorv::provisioner {

using namespace std::chrono_literals;
namespace storage = ::unicorv::pkg::apis::storage;

inline constexpr char kAnnProvisionedBy[] = "pv.corvane.internal/provisioned-by";
inline constexpr char kAnnStorageClass[] = "volume.beta.corvane.internal/storage-class";

struct ControllerOptions {
  bool exponential_backoff = false;
  int failed_retry_threshold = 5;
  base::clock::Duration lease_duration = 15s;
  base::clock::Duration renew_deadline = 10s;
  base::clock::Duration retry_period = 2s;
  base::clock::Duration term_limit = 30s;
  int create_retry_count = 5;
  base::clock::Duration create_retry_interval = 10s;
  base::clock::Clock* clock = nullptr;                       // null: the real one
  std::shared_ptr<client::tools::record::EventRecorder> recorder;  // null: events to the API server
  std::shared_ptr<client::corvane::Clientset> clientset;     // for the default recorder
};

class ProvisionController : public std::enable_shared_from_this<ProvisionController> {
 public:
  // Registers its handlers on the factory's claim and volume informers and
  // takes the class lister; starts nothing.
  static std::shared_ptr<ProvisionController> New(std::shared_ptr<API> api, client::informers::SharedInformerFactory& f,
                                                  std::string provisioner_name,
                                                  std::shared_ptr<Provisioner> provisioner,
                                                  const std::string& server_version, ControllerOptions options = {});
  ~ProvisionController();

  // Waits for the caches, then until `stop`; ends the running operations.
  void Run(std::stop_token stop);

  // The handlers (public so tests drive them with hand-filled caches).
  void AddClaim(const v1::PersistentVolumeClaim& claim);
  void UpdateClaim(const v1::PersistentVolumeClaim& old_claim, const v1::PersistentVolumeClaim& new_claim);
  void UpdateVolume(const v1::PersistentVolume& volume);

  bool ShouldProvision(const v1::PersistentVolumeClaim& claim);
  bool ShouldDelete(const v1::PersistentVolume& volume) const;
  bool is1dot4() const { return is1dot4_; }
  const std::string& identity() const { return identity_; }
  // Until no operation runs (tests).
  void WaitForOperations() { operations_->WaitForCompletion(); }
  // Ends elections and sleeps early (Run does it on stop).
  void Stop() { stop_.request_stop(); }

  ProvisionController(std::shared_ptr<API> api, client::informers::SharedInformerFactory& f, std::string name,
                      std::shared_ptr<Provisioner> provisioner, const std::string& server_version,
                      ControllerOptions options);

 private:
  base::Result<storage::StorageClass> GetStorageClass(const std::string& name) const;
  void ScheduleOperation(const std::string& name, std::function<base::Status()> op);
  void ScheduleProvision(const v1::PersistentVolumeClaim& claim);
  void LockProvisionClaimOperation(const v1::PersistentVolumeClaim& claim);
  base::Status ProvisionClaimOperation(const v1::PersistentVolumeClaim& claim);
  base::Status DeleteVolumeOperation(const v1::PersistentVolume& volume);
  // The provisioning watcher of a lock operation: the claim's watch and the
  // watches of its failure and success events, each read on a thread of its
  // own; each outcome they tell (the claim provisioned by anyone, bound,
  // deleted or no longer ours: true; a failed attempt: false) is offered to
  // `signals`. Stop ends the watches and joins, once `signals` is closed.
  struct Watches {
    std::vector<std::shared_ptr<machinery::watch::Interface>> watches;
    std::vector<std::jthread> threads;
    void Stop();
  };
  base::Result<Watches> WatchProvisioning(const v1::PersistentVolumeClaim& claim,
                                          std::shared_ptr<client::tools::leaderelection::TaskSignals> signals);
  // true: the task is over; false: a provisioning attempt failed; none:
  // nothing to say.
  std::optional<bool> JudgeWatchEvent(const v1::PersistentVolumeClaim& claim, const machinery::watch::Event& ev);
  void UpdateStats(const v1::PersistentVolumeClaim& claim, const base::Status& err);
  void Event(const v1::PersistentVolumeClaim& claim, const std::string& type, const std::string& reason,
             const std::string& message);
  void Event(const v1::PersistentVolume& volume, const std::string& type, const std::string& reason,
             const std::string& message);

  std::shared_ptr<API> api_;
  const std::string provisioner_name_;
  std::shared_ptr<Provisioner> provisioner_;
  bool is1dot4_ = false;
  const ControllerOptions options_;
  base::clock::Clock* const clock_;
  const std::string identity_;
  std::unique_ptr<client::tools::record::EventBroadcaster> broadcaster_;
  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
  client::listers::core::v1::PersistentVolumeClaimLister claims_;
  client::listers::core::v1::PersistentVolumeLister volumes_;
  client::listers::storage::v1::StorageClassLister classes_;
  std::vector<std::function<bool()>> synced_;
  std::unique_ptr<util::operationmap::OperationMap> operations_;
  std::stop_source stop_;

  base::Mutex map_mu_;
  std::map<std::string, std::shared_ptr<client::tools::leaderelection::LeaderElector>> electors_ GUARDED_BY(map_mu_);
  base::Mutex stats_mu_;
  std::map<std::string, int> failed_ GUARDED_BY(stats_mu_);
};

// The claim's class: the annotation when present (even empty), else the
// spec's field, else empty.
std::string ClaimClass(const v1::PersistentVolumeClaim& claim);
// A server version text below 1.5.0; "v1.7.5" is read as 1.7.5 and a text
// that does not parse counts as 0.0.0.
bool IsBefore1dot5(const std::string& server_version);

}  // namespace unicorv::pkg::unicorv::provisioner
