#include "cmd/corv-controller-manager/app/workloads.h"

#include "pkg/controller/job/job_controller.h"

namespace unicorv::cmd::corv_controller_manager::app {

namespace {

std::pair<bool, Error> StartJobController(const ControllerContext& ctx) {
  if (!ctx.Serves({"batch", "v1", "jobs"})) return {false, {}};
  auto client = ctx.ClientBuilder->Client("job-controller");
  if (!client.ok()) return {true, Error(client.status())};
  auto c = pkg::controller::job::NewJobController(*ctx.InformerFactory, *client);
  int workers = ctx.Options.CorvControllerManagerConfiguration.ConcurrentJobSyncs;
  ctx.Running->Go(c, [c, workers, stop = ctx.Stop] { c->Run(workers, stop); });
  return {true, {}};
}

}  // namespace

void AddWorkloadControllers(std::map<std::string, InitFunc>* t) {
  (*t)["job"] = StartJobController;
}

}  // namespace unicorv::cmd::corv_controller_manager::app
