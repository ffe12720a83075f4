// The start functions of the daemon set, disruption budget and horizontal pod
// autoscaler controllers.
#pragma once

#include <map>
#include <string>

#include "cmd/corv-controller-manager/app/controller_context.h"

namespace unicorv::cmd::corv_controller_manager::app {

// Sets "daemonset", "disruption" and "horizontalpodautoscaling".
void AddDaemonDisruptionAutoscalerControllers(std::map<std::string, InitFunc>* t);

}  // namespace unicorv::cmd::corv_controller_manager::app
