// The start functions of the node lifecycle controller ("node"), the pod
// garbage collector ("podgc") and the node cache-lifetime controller
// ("ttl").
#pragma once

#include <map>
#include <string>

#include "cmd/corv-controller-manager/app/controller_context.h"

namespace unicorv::cmd::corv_controller_manager::app {

void AddNodeLifecycleControllers(std::map<std::string, InitFunc>* t);

}  // namespace unicorv::cmd::corv_controller_manager::app
