// What every controller start function receives, and the start function's
// shape.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "client/informers/factory.h"
#include "cmd/corv-controller-manager/app/options/options.h"
#include "machinery/runtime/schema/group_version.h"
#include "machinery/util/errors/errors.h"
#include "pkg/cloudprovider/cloud.h"
#include "pkg/controller/client_builder.h"

namespace unicorv::cmd::corv_controller_manager::app {

using Error = ::unicorv::machinery::util::errors::Error;
using GroupVersionResource = machinery::runtime::schema::GroupVersionResource;
// The served resources: (group, version, resource), sub-resources included.
using ResourceSet = std::set<std::tuple<std::string, std::string, std::string>>;

// The controllers' runs, waited for in start order when the controller
// manager stops.
class RunningControllers {
 public:
  // Keeps `keep` alive while `run` runs on a thread of its own.
  void Go(std::shared_ptr<void> keep, std::function<void()> run);
  // For a controller started without a thread: keeps `keep` alive until
  // `wait` (which returns once it has ended, after stop) returned.
  void Started(std::shared_ptr<void> keep, std::function<void()> wait);
  void JoinAll();
  ~RunningControllers() { JoinAll(); }

 private:
  struct Run {
    std::shared_ptr<void> keep;
    std::thread thread;
    std::function<void()> wait;
  };
  base::Mutex mu_;
  std::vector<Run> running_ GUARDED_BY(mu_);
};

// Starts c's run: without a thread where c has Start(workers, stop) (a
// pkg::controller::StartedWorkers), else Run(workers, stop) on a thread.
template <typename C>
void LaunchController(RunningControllers& running, std::shared_ptr<C> c, int workers, std::stop_token stop) {
  if constexpr (requires { c->Start(workers, stop)->Wait(); }) {
    auto started = c->Start(workers, stop);
    running.Started(c, [started] { started->Wait(); });
  } else {
    running.Go(c, [c, workers, stop] { c->Run(workers, stop); });
  }
}

struct ControllerContext {
  std::shared_ptr<const pkg::controller::ControllerClientBuilder> ClientBuilder;
  // The plain builder, whatever ClientBuilder is (the token controller's).
  std::shared_ptr<const pkg::controller::ControllerClientBuilder> RootClientBuilder;
  std::shared_ptr<client::informers::SharedInformerFactory> InformerFactory;
  options::CMServer Options;
  std::shared_ptr<const ResourceSet> AvailableResources;
  // The provider the options name, initialised once; null without one.
  std::shared_ptr<pkg::cloudprovider::Interface> Cloud;
  std::stop_token Stop;
  std::shared_ptr<RunningControllers> Running;

  bool Serves(const GroupVersionResource& gvr) const {
    return AvailableResources && AvailableResources->count({gvr.Group, gvr.Version, gvr.Resource}) > 0;
  }
  bool IsControllerEnabled(const std::string& name) const;
};

// Started false without error: the controller chose not to run.
using InitFunc = std::function<std::pair<bool, Error>(const ControllerContext&)>;

// A resync period drawn afresh in [MinResyncPeriod, 2 × MinResyncPeriod).
std::function<base::clock::Duration()> ResyncPeriod(const options::CMServer& s);

}  // namespace unicorv::cmd::corv_controller_manager::app
