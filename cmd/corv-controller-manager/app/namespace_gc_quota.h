// The start functions of the clean-up controllers: "namespace",
// "garbagecollector" and "resourcequota".
#pragma once

#include <map>
#include <string>

#include "cmd/corv-controller-manager/app/controller_context.h"

namespace unicorv::cmd::corv_controller_manager::app {

void AddNamespaceGCQuotaControllers(std::map<std::string, InitFunc>* t);

}  // namespace unicorv::cmd::corv_controller_manager::app
