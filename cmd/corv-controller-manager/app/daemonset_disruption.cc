/*
 * Registers start functions that build the daemon set and disruption budget controllers and run
 * them through ctx.Running until the stop signal. A resource the server does not serve gives false
 * with no error, while a client that cannot be built gives true with the error.
 */
#include "cmd/corv-controller-manager/app/daemonset_disruption.h"

#include "base/log.h"
#include "pkg/controller/daemon/daemon_controller.h"
#include "pkg/controller/disruption/disruption.h"

namespace unicorv::cmd::corv_controller_manager::app {

namespace {

std::pair<bool, Error> StartDaemonSetController(const ControllerContext& ctx) {
  if (!ctx.Serves({"extensions", "v1beta1", "daemonsets"})) return {false, {}};
  auto client = ctx.ClientBuilder->Client("daemon-set-controller");
  if (!client.ok()) return {true, Error(client.status())};
  auto c = pkg::controller::daemon::NewDaemonSetsController(*ctx.InformerFactory, *client);
  int workers = ctx.Options.CorvControllerManagerConfiguration.ConcurrentDaemonSetSyncs;
  // The lambda holds its own copies of the controller, worker count and stop signal, so it does
  // not need `ctx`, a mere reference, to outlive this call.
  ctx.Running->Go(c, [c, workers, stop = ctx.Stop] { c->Run(workers, stop); });
  return {true, {}};
}

std::pair<bool, Error> StartDisruptionController(const ControllerContext& ctx) {
  if (!ctx.Serves({"policy", "v1beta1", "poddisruptionbudgets"})) {
    base::LogInfo("Refusing to start disruption because resource \"poddisruptionbudgets\" in group "
                  "\"policy/v1beta1\" is not available.");
    return {false, {}};
  }
  auto client = ctx.ClientBuilder->Client("disruption-controller");
  if (!client.ok()) return {true, Error(client.status())};
  auto c = pkg::controller::disruption::NewDisruptionController(*ctx.InformerFactory, *client);
  ctx.Running->Go(c, [c, stop = ctx.Stop] { c->Run(stop); });
  return {true, {}};
}

}  // namespace

// AddDaemonDisruptionAutoscalerControllers sets the same two names, so on a shared table the later
// call decides which functions stay.
void AddDaemonSetAndDisruptionControllers(std::map<std::string, InitFunc>* t) {
  (*t)["daemonset"] = StartDaemonSetController;
  (*t)["disruption"] = StartDisruptionController;
}

}  // namespace unicorv::cmd::corv_controller_manager::app
