#include "cmd/corv-controller-manager/app/core_controllers.h"

#include "base/log.h"
#include "pkg/controller/endpoint/endpoints_controller.h"

namespace unicorv::cmd::corv_controller_manager::app {

namespace {

template <typename C>
void RunController(const ControllerContext& ctx, std::shared_ptr<C> c, int workers) {
  ctx.Running->Go(c, [c, workers, stop = ctx.Stop] { c->Run(workers, stop); });
}

std::pair<bool, Error> StartEndpointController(const ControllerContext& ctx) {
  auto client = ctx.ClientBuilder->Client("endpoint-controller");
  if (!client.ok()) return {true, Error(client.status())};
  auto c = pkg::controller::endpoint::NewEndpointController(*ctx.InformerFactory, *client);
  RunController(ctx, c, ctx.Options.CorvControllerManagerConfiguration.ConcurrentEndpointSyncs);
  return {true, {}};
}

}  // namespace

std::pair<bool, Error> StartServiceAccountTokenController(const ControllerContext& ctx) {
  if (!ctx.IsControllerEnabled("serviceaccount-token")) {
    base::LogWarning("\"serviceaccount-token\" is disabled");
    return {false, {}};
  }
  if (ctx.Options.CorvControllerManagerConfiguration.ServiceAccountKeyFile.empty()) {
    base::LogWarning("\"serviceaccount-token\" is disabled because there is no private key");
    return {false, {}};
  }
  base::LogWarning("\"serviceaccount-token\" is not built yet");
  return {false, {}};
}

void AddCoreControllers(std::map<std::string, InitFunc>* t) {
  (*t)["endpoint"] = StartEndpointController;
}

}  // namespace unicorv::cmd::corv_controller_manager::app
