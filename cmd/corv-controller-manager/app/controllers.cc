// The start functions of the controller table.
#include "cmd/corv-controller-manager/app/controllermanager.h"
#include "cmd/corv-controller-manager/app/core_controllers.h"
#include "cmd/corv-controller-manager/app/daemon_disruption_autoscaler.h"
#include "cmd/corv-controller-manager/app/namespace_gc_quota.h"
#include "cmd/corv-controller-manager/app/node_lifecycle.h"
#include "cmd/corv-controller-manager/app/volumes.h"
#include "cmd/corv-controller-manager/app/workloads.h"
#include "pkg/controller/deployment/deployment_controller.h"
#include "pkg/controller/replicaset/replica_set.h"
#include "pkg/controller/replication/replication_controller.h"

namespace unicorv::cmd::corv_controller_manager::app {

namespace {

constexpr int kBurstReplicas = 500;

template <typename C>
void RunController(const ControllerContext& ctx, std::shared_ptr<C> c, int workers) {
  LaunchController(*ctx.Running, c, workers, ctx.Stop);
}

std::pair<bool, Error> StartReplicationController(const ControllerContext& ctx) {
  auto client = ctx.ClientBuilder->Client("replication-controller");
  if (!client.ok()) return {true, Error(client.status())};
  auto c = pkg::controller::replication::NewReplicationManager(*ctx.InformerFactory, *client, kBurstReplicas);
  RunController(ctx, c, ctx.Options.CorvControllerManagerConfiguration.ConcurrentRCSyncs);
  return {true, {}};
}

std::pair<bool, Error> StartReplicaSetController(const ControllerContext& ctx) {
  if (!ctx.Serves({"extensions", "v1beta1", "replicasets"})) return {false, {}};
  auto client = ctx.ClientBuilder->Client("replicaset-controller");
  if (!client.ok()) return {true, Error(client.status())};
  auto c = pkg::controller::replicaset::NewReplicaSetController(*ctx.InformerFactory, *client, kBurstReplicas);
  RunController(ctx, c, ctx.Options.CorvControllerManagerConfiguration.ConcurrentRSSyncs);
  return {true, {}};
}

std::pair<bool, Error> StartDeploymentController(const ControllerContext& ctx) {
  if (!ctx.Serves({"extensions", "v1beta1", "deployments"})) return {false, {}};
  auto client = ctx.ClientBuilder->Client("deployment-controller");
  if (!client.ok()) return {true, Error(client.status())};
  auto c = pkg::controller::deployment::NewDeploymentController(*ctx.InformerFactory, *client);
  RunController(ctx, c, ctx.Options.CorvControllerManagerConfiguration.ConcurrentDeploymentSyncs);
  return {true, {}};
}

}  // namespace

std::map<std::string, InitFunc> NewControllerInitializers() {
  std::map<std::string, InitFunc> t;
  t["replicationcontroller"] = StartReplicationController;
  t["replicaset"] = StartReplicaSetController;
  t["deployment"] = StartDeploymentController;
  AddDaemonDisruptionAutoscalerControllers(&t);
  AddWorkloadControllers(&t);
  AddNamespaceGCQuotaControllers(&t);
  AddVolumeControllers(&t);
  AddNodeLifecycleControllers(&t);
  AddCoreControllers(&t);
  return t;
}

}  // namespace unicorv::cmd::corv_controller_manager::app
