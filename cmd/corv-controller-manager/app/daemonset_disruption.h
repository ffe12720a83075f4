// The start functions of the daemon set and disruption budget controllers.
#pragma once

#include <map>
#include <string>

#include "cmd/corv-controller-manager/app/controller_context.h"

namespace unicorv::cmd::corv_controller_manager::app {

// Sets "daemonset" and "disruption".
void AddDaemonSetAndDisruptionControllers(std::map<std::string, InitFunc>* t);

}  // namespace unicorv::cmd::corv_controller_manager::app
