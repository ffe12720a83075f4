// The controller manager's option record: the component configuration with
// its starting values, plus where the API server and the client
// configuration file are.
#pragma once

#include <string>
#include <vector>

#include "machinery/util/errors/errors.h"
#include "pkg/apis/componentconfig/types.h"

namespace unicorv::cmd::corv_controller_manager::app::options {

namespace componentconfig = ::unicorv::pkg::apis::componentconfig;

struct CMServer {
  componentconfig::CorvControllerManagerConfiguration CorvControllerManagerConfiguration;
  std::string Master;
  std::string Corvconfig;
  bool operator==(const CMServer&) const = default;
};
UNICORV_DECLARE_RECORD(CMServer);

// The starting values; leader election on.
CMServer NewCMServer();

// Every entry of Controllers that names no known controller ("-" stripped
// once, "*" accepted), in one aggregate error.
machinery::util::errors::Error Validate(const CMServer& s, const std::vector<std::string>& all_controllers,
                                        const std::vector<std::string>& disabled_by_default);

}  // namespace unicorv::cmd::corv_controller_manager::app::options
