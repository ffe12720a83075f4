/*
 * Puts the start functions of three workload controllers into the controller table. Each first
 * asks whether the server offers its API resource, then gets a client under its own name, then
 * starts the controller. Stateful set and job go through LaunchController with a worker count,
 * while cron job registers its own wait function.
 */
#include "cmd/corv-controller-manager/app/workloads.h"

#include "pkg/controller/cronjob/cronjob_controller.h"
#include "pkg/controller/job/job_controller.h"
#include "pkg/controller/statefulset/stateful_set.h"

namespace unicorv::cmd::corv_controller_manager::app {

namespace {

std::pair<bool, Error> StartJobController(const ControllerContext& ctx) {
  // A resource that is not served gives false without an error, unlike a client failure, which
  // gives true with one. Asking first avoids creating an unneeded client.
  if (!ctx.Serves({"batch", "v1", "jobs"})) return {false, {}};
  auto client = ctx.ClientBuilder->Client("job-controller");
  if (!client.ok()) return {true, Error(client.status())};
  auto c = pkg::controller::job::NewJobController(*ctx.InformerFactory, *client);
  int workers = ctx.Options.CorvControllerManagerConfiguration.ConcurrentJobSyncs;
  LaunchController(*ctx.Running, c, workers, ctx.Stop);
  return {true, {}};
}

std::pair<bool, Error> StartCronJobController(const ControllerContext& ctx) {
  if (!ctx.Serves({"batch", "v2alpha1", "cronjobs"})) return {false, {}};
  auto client = ctx.ClientBuilder->Client("cronjob-controller");
  if (!client.ok()) return {true, Error(client.status())};
  auto c = pkg::controller::cronjob::NewCronJobController(*client);
  // Start runs as the capture is initialised, before Started is called; the lambda just waits.
  ctx.Running->Started(c, [started = c->Start(ctx.Stop)] { started->Wait(); });
  return {true, {}};
}

std::pair<bool, Error> StartStatefulSetController(const ControllerContext& ctx) {
  if (!ctx.Serves({"apps", "v1beta1", "statefulsets"})) return {false, {}};
  auto client = ctx.ClientBuilder->Client("statefulset-controller");
  if (!client.ok()) return {true, Error(client.status())};
  auto c = pkg::controller::statefulset::NewStatefulSetController(*ctx.InformerFactory, *client);
  // The worker count is fixed at one here, whereas the job controller reads its count from the
  // options.
  LaunchController(*ctx.Running, c, 1, ctx.Stop);
  return {true, {}};
}

}  // namespace

void AddWorkloadControllers(std::map<std::string, InitFunc>* t) {
  (*t)["statefulset"] = StartStatefulSetController;
  (*t)["job"] = StartJobController;
  (*t)["cronjob"] = StartCronJobController;
}

}  // namespace unicorv::cmd::corv_controller_manager::app
