#include "cmd/corv-controller-manager/app/controller_context.h"

#include <random>

#include "cmd/corv-controller-manager/app/controllermanager.h"

namespace unicorv::cmd::corv_controller_manager::app {

void RunningControllers::Go(std::shared_ptr<void> keep, std::function<void()> run) {
  base::MutexLock l(mu_);
  running_.emplace_back(std::move(keep), std::thread(std::move(run)));
}

void RunningControllers::JoinAll() {
  std::vector<std::pair<std::shared_ptr<void>, std::thread>> all;
  {
    base::MutexLock l(mu_);
    all.swap(running_);
  }
  for (auto& [keep, t] : all) {
    if (t.joinable()) t.join();
  }
}

bool ControllerContext::IsControllerEnabled(const std::string& name) const {
  return app::IsControllerEnabled(name, ControllersDisabledByDefault(),
                                  Options.CorvControllerManagerConfiguration.Controllers);
}

std::function<base::clock::Duration()> ResyncPeriod(const options::CMServer& s) {
  int64_t min = s.CorvControllerManagerConfiguration.MinResyncPeriod.Duration.nanos;
  return [min] {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    double factor = std::uniform_real_distribution<double>(0, 1)(rng) + 1.0;
    return base::clock::Duration(static_cast<int64_t>(static_cast<double>(min) * factor));
  };
}

}  // namespace unicorv::cmd::corv_controller_manager::app
