// The scheduler's option record: the component configuration with its
// starting values, plus where the API server and the client configuration
// file are.
#pragma once

#include <string>

#include "pkg/apis/componentconfig/types.h"

namespace unicorv::plugin::cmd::corv_scheduler::app::options {

namespace componentconfig = ::unicorv::pkg::apis::componentconfig;

// The key of the policy in the policy config map's data.
inline constexpr char kSchedulerPolicyConfigMapKey[] = "policy.cfg";

struct SchedulerServer {
  componentconfig::CorvSchedulerConfiguration CorvSchedulerConfiguration;
  std::string Master;
  std::string Corvconfig;
  bool operator==(const SchedulerServer&) const = default;
};
UNICORV_DECLARE_RECORD(SchedulerServer);

// The starting values: the versioned record's defaults, with leader election
// on and port 10251 on loopback (health, metrics and the configuration are
// not served to other hosts): provider "DefaultProvider",
// scheduler name "default-scheduler", leader election on the endpoints
// object "corv-scheduler" in "corv-system"; profiling off.
SchedulerServer NewSchedulerServer();

}  // namespace unicorv::plugin::cmd::corv_scheduler::app::options
