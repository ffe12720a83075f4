/*
 * Holds each launched controller with its thread or its wait function until shutdown, when JoinAll
 * waits for them in start order. Nothing here requests a stop, so the caller must do that first or
 * JoinAll blocks.
 */
#include "cmd/corv-controller-manager/app/controller_context.h"

#include <random>

#include "cmd/corv-controller-manager/app/controllermanager.h"
#include "machinery/util/wait/wait.h"

namespace unicorv::cmd::corv_controller_manager::app {

void RunningControllers::Go(std::shared_ptr<void> keep, std::function<void()> run) {
  base::MutexLock l(mu_);
  running_.push_back({std::move(keep), std::thread(std::move(run)), nullptr});
}

void RunningControllers::Started(std::shared_ptr<void> keep, std::function<void()> wait) {
  base::MutexLock l(mu_);
  running_.push_back({std::move(keep), std::thread(), std::move(wait)});
}

void RunningControllers::JoinAll() {
  std::vector<Run> all;
  {
    // The list is emptied under the lock but waited on outside it, so Go and Started are not
    // blocked meanwhile; a second call, such as the destructor's, finds nothing left.
    base::MutexLock l(mu_);
    all.swap(running_);
  }
  for (auto& r : all) {
    if (r.thread.joinable()) r.thread.join();
    if (r.wait) r.wait();
  }
}

bool ControllerContext::IsControllerEnabled(const std::string& name) const {
  return app::IsControllerEnabled(name, ControllersDisabledByDefault(),
                                  Options.CorvControllerManagerConfiguration.Controllers);
}

std::function<base::clock::Duration()> ResyncPeriod(const options::CMServer& s) {
  int64_t min = s.CorvControllerManagerConfiguration.MinResyncPeriod.Duration.nanos;
  // Captures the number by value, so the function may outlive s.
  return [min] {
    return machinery::util::wait::Jitter(base::clock::Duration(min), 1.0);
  };
}

}  // namespace unicorv::cmd::corv_controller_manager::app
