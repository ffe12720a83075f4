// What the agent knows of the runtime's and the pod network's health: when
// the runtime last answered ready, the network error, a start-up error and
// extra health checks. Empty error lists mean healthy.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/status.h"

namespace unicorv::pkg::corvlet::podsync {

class RuntimeState {
 public:
  using HealthCheck = std::function<std::pair<bool, base::Status>()>;
  RuntimeState(base::clock::Duration threshold, const base::clock::PassiveClock* clock);

  void AddHealthCheck(std::string name, HealthCheck fn);
  void SetRuntimeSync(base::clock::Time t);
  // OK: the network is ready.
  void SetNetworkState(base::Status err);
  void SetInitError(base::Status err);
  void SetPodCIDR(std::string cidr);
  std::string PodCIDR();
  std::vector<std::string> RuntimeErrors();
  std::vector<std::string> NetworkErrors();

 private:
  const base::clock::Duration threshold_;
  const base::clock::PassiveClock* clock_;
  base::SharedMutex mu_;
  base::clock::Time last_sync_ GUARDED_BY(mu_){};
  base::Status network_error_ GUARDED_BY(mu_);
  base::Status init_error_ GUARDED_BY(mu_);
  std::string cidr_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, HealthCheck>> checks_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::corvlet::podsync
