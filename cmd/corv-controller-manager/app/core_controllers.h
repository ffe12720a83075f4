// The start functions of the core controllers: endpoints, service
// accounts and their tokens, certificate requests, bootstrap tokens,
// services' load balancers and cloud routes.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "cmd/corv-controller-manager/app/controller_context.h"

namespace unicorv::cmd::corv_controller_manager::app {

void AddCoreControllers(std::map<std::string, InitFunc>* t);

// The token controller: started before the table, with the root client
// builder; it starts the shared informers it asked for.
std::pair<bool, Error> StartServiceAccountTokenController(const ControllerContext& ctx);

}  // namespace unicorv::cmd::corv_controller_manager::app
