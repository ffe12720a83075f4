// The start functions of the stateful set, job and cron job controllers.
#pragma once

#include <map>
#include <string>

#include "cmd/corv-controller-manager/app/controller_context.h"

namespace unicorv::cmd::corv_controller_manager::app {

// Sets "statefulset", "job" and "cronjob" in the controller table.
void AddWorkloadControllers(std::map<std::string, InitFunc>* t);

}  // namespace unicorv::cmd::corv_controller_manager::app
