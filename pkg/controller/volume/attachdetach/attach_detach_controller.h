// The attach/detach controller: for every node annotated as managed by it,
// attaches the attachable volumes its scheduled pods use, detaches them when
// no pod there needs them, and keeps the node's "volumesAttached" current.
// It wires the two state caches, the reconciler, the populator, the node
// status updater and the operation executor, and rebuilds the caches from
// node status and pods at start.
//
//   auto c = AttachDetachController::New(params);
//   c->Run(stop);  // blocks until stop
//
// Thread safety: informer handlers, the reconciler, the populator and the
// executor's operations meet only in the caches, which lock themselves.
#pragma once

#include <memory>
#include <stop_token>
#include <utility>

#include "client/informers/factory.h"
#include "pkg/controller/volume/attachdetach/cache/actual_state_of_world.h"
#include "pkg/controller/volume/attachdetach/cache/desired_state_of_world.h"
#include "pkg/controller/volume/attachdetach/populator/desired_state_of_world_populator.h"
#include "pkg/controller/volume/attachdetach/reconciler/reconciler.h"
#include "pkg/controller/volume/attachdetach/statusupdater/node_status_updater.h"
#include "pkg/controller/worker_runner.h"

namespace unicorv::pkg::controller::volume::attachdetach {

namespace v1 = ::unicorv::pkg::api::v1;

inline constexpr char kControllerManagedAnnotation[] = "volumes.corvane.internal/controller-managed-attach-detach";
inline constexpr char kKeepTerminatedPodVolumesAnnotation[] = "volumes.corvane.internal/keep-terminated-pod-volumes";

struct Parameters {
  std::shared_ptr<client::corvane::Clientset> Client;
  client::informers::SharedInformerFactory* InformerFactory = nullptr;  // pods, nodes, claims, volumes
  std::vector<std::shared_ptr<pkg::volume::VolumePlugin>> Plugins;
  std::shared_ptr<client::tools::record::EventRecorder> Recorder;  // null: events to the API server
  std::shared_ptr<statusupdater::NodeStatusPatcher> Patcher;        // null: over Client
  base::clock::Clock* Clock = nullptr;
  // How often the plug-ins are asked whether attached volumes still are.
  base::clock::Duration ReconcilerSyncPeriod = std::chrono::minutes(1);
  bool DisableReconciliationSync = false;
  // Handed to the plug-ins; null: no cloud.
  std::shared_ptr<::unicorv::pkg::cloudprovider::Interface> Cloud;
};

class AttachDetachController : public pkg::volume::VolumeHost {
 public:
  static base::Result<std::shared_ptr<AttachDetachController>> New(Parameters p);
  ~AttachDetachController() override;

  void Run(std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<controller::StartedWorkers> Start(std::stop_token stop);
  cache::DesiredStateOfWorld& GetDesiredStateOfWorld() { return *dsw_; }
  cache::ActualStateOfWorld& GetActualStateOfWorld() { return *asw_; }

  // The informer handlers and the start-up passes (public for tests).
  void PodAdd(const std::shared_ptr<const v1::Pod>& pod);
  // As PodAdd of the new pod; the old one plays no part.
  void PodUpdate(const std::shared_ptr<const v1::Pod>& pod);
  void PodDelete(const std::shared_ptr<const v1::Pod>& pod);
  void NodeUpdate(const v1::Node& node);
  void NodeAdd(const v1::Node& node);
  void NodeDelete(const v1::Node& node);
  base::Status PopulateActualStateOfWorld();
  base::Status PopulateDesiredStateOfWorld();
  reconciler::Reconciler& reconciler() { return *reconciler_; }
  const pkg::volume::VolumePluginMgr& plugins() const { return plugins_; }
  // Until no attach or detach runs (tests).
  void WaitForOperations() { executor_->WaitForCompletion(); }

  std::shared_ptr<client::corvane::Clientset> GetCorvClient() const override { return client_; }
  ::unicorv::pkg::cloudprovider::Interface* GetCloudProvider() const override { return cloud_.get(); }
  std::string GetHostName() const override { return {}; }
  // No node of its own: nothing allocatable, the node's services refused.
  base::Result<v1::ResourceList> GetNodeAllocatable() const override { return v1::ResourceList{}; }

  explicit AttachDetachController(Parameters p);

 protected:
  std::string RefusalText(std::string_view op) const override;

 private:
  void AddNodeToDswp(const v1::Node& node);
  void ProcessVolumesInUse(const std::string& node, const std::vector<std::string>& in_use, bool force);
  base::Result<std::string> NodeVolumeDevicePath(const std::string& volume, const std::string& node);

  std::shared_ptr<client::corvane::Clientset> client_;
  std::shared_ptr<::unicorv::pkg::cloudprovider::Interface> cloud_;
  base::clock::Clock* clock_;
  client::listers::core::v1::PersistentVolumeClaimLister claims_;
  client::listers::core::v1::PersistentVolumeLister volumes_;
  client::listers::core::v1::PodLister pods_;
  client::listers::core::v1::NodeLister nodes_;
  std::vector<std::function<bool()>> synced_;
  pkg::volume::VolumePluginMgr plugins_;
  std::unique_ptr<client::tools::record::EventBroadcaster> broadcaster_;
  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
  std::unique_ptr<cache::DesiredStateOfWorld> dsw_;
  std::unique_ptr<cache::ActualStateOfWorld> asw_;
  std::unique_ptr<pkg::volume::util::operationexecutor::AttachDetachExecutor> executor_;
  std::unique_ptr<statusupdater::NodeStatusUpdater> updater_;
  std::unique_ptr<reconciler::Reconciler> reconciler_;
  std::unique_ptr<populator::DesiredStateOfWorldPopulator> populator_;
  // The reconciler's and the populator's loops while started.
  std::pair<std::unique_ptr<machinery::util::wait::Periodic>, std::unique_ptr<machinery::util::wait::Periodic>> loops_;
};

}  // namespace unicorv::pkg::controller::volume::attachdetach
