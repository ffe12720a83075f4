// The scheduler as a component of the process: connects to the API server,
// builds the scheduler from a policy (config map or file) or a provider,
// serves health, metrics and its configuration over plain HTTP, waits for
// its caches and schedules, by default only while it holds the leader
// lease. Everything that can fail comes before the port opens.
//
//   auto s = options::NewSchedulerServer();
//   base::Status st = Run(s, stop);  // blocks until stop or a lost lease
//
// Run returns OK when `stop` ended it and an error when it could not start
// or lost its lease; the launcher's restart loop then calls it again (the
// HTTP port is released on every return).
#pragma once

#include <optional>
#include <stop_token>

#include "base/status.h"
#include "plugin/cmd/corv-scheduler/app/options/options.h"
#include "plugin/pkg/scheduler/api/types.h"

namespace unicorv::client::corvane {
class Clientset;
}

namespace unicorv::plugin::cmd::corv_scheduler::app {

base::Status Run(const options::SchedulerServer& s, std::stop_token stop);

// The policy to build from, or none (then the provider is used): the
// config map's "policy.cfg" unless legacy, else the policy file when it
// exists.
base::Result<std::optional<pkg::scheduler::api::Policy>> GetSchedulerPolicyConfig(
    const options::SchedulerServer& s, client::corvane::Clientset* client);

}  // namespace unicorv::plugin::cmd::corv_scheduler::app
