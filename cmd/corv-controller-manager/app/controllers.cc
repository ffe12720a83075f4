// The start functions of the controller table.
#include <fmt/format.h>

#include <mutex>

#include "base/log.h"
#include "cmd/corv-controller-manager/app/controllermanager.h"
#include "cmd/corv-controller-manager/app/core_controllers.h"
#include "pkg/controller/deployment/deployment_controller.h"
#include "pkg/controller/replicaset/replica_set.h"
#include "pkg/controller/replication/replication_controller.h"

namespace unicorv::cmd::corv_controller_manager::app {

namespace {

constexpr int kBurstReplicas = 500;

// A controller this tree has no code for yet: skipped with one warning per
// process.
InitFunc NotBuilt(std::string name) {
  return [name](const ControllerContext&) -> std::pair<bool, Error> {
    static base::Mutex mu;
    static std::set<std::string> warned;
    base::MutexLock l(mu);
    if (warned.insert(name).second) base::LogWarning("\"{}\" is not built yet", name);
    return {false, {}};
  };
}

template <typename C>
void RunController(const ControllerContext& ctx, std::shared_ptr<C> c, int workers) {
  ctx.Running->Go(c, [c, workers, stop = ctx.Stop] { c->Run(workers, stop); });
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
  auto c = pkg::controller::deployment::DeploymentController::New(*ctx.InformerFactory, *client);
  RunController(ctx, c, ctx.Options.CorvControllerManagerConfiguration.ConcurrentDeploymentSyncs);
  return {true, {}};
}

}  // namespace

std::map<std::string, InitFunc> NewControllerInitializers() {
  std::map<std::string, InitFunc> t;
  for (const char* name : {"endpoint", "podgc", "resourcequota", "namespace", "serviceaccount", "garbagecollector",
                           "daemonset", "job", "horizontalpodautoscaling", "disruption", "statefulset",
                           "cronjob", "csrsigning", "csrapproving", "ttl", "bootstrapsigner", "tokencleaner",
                           "service", "node", "route", "persistentvolume-binder", "attachdetach"}) {
    t[name] = NotBuilt(name);
  }
  t["replicationcontroller"] = StartReplicationController;
  t["replicaset"] = StartReplicaSetController;
  t["deployment"] = StartDeploymentController;
  AddCoreControllers(&t);
  return t;
}

}  // namespace unicorv::cmd::corv_controller_manager::app
