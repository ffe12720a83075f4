// The start functions of the node lifecycle controller ("node"), the pod
// garbage collector ("podgc") and the node cache-lifetime controller
// ("ttl").
#pragma once

#include <map>
#include <optional>
#include <string>

#include "cmd/corv-controller-manager/app/controller_context.h"
#include "machinery/util/net/ip.h"

namespace unicorv::cmd::corv_controller_manager::app {

void AddNodeLifecycleControllers(std::map<std::string, InitFunc>* t);

// A CIDR option of the node and route controllers ("cluster" or "service"):
// an empty or bad one is only the warning "Unsuccessful parsing of ...",
// and the range is then absent.
std::optional<machinery::util::net::IPNet> ParseRangeOption(const std::string& text, const char* what);

}  // namespace unicorv::cmd::corv_controller_manager::app
