// The "controller-manager" component: the controller manager's options with
// the single-node settings and the user's extra-config entries, its Run in
// the supervisor's restart loop, ready at the supervisor's first look (one
// second after its start) whether its Run got going or not: a manager that
// cannot start holds up none of the components after it.
#pragma once

#include <memory>
#include <string>

#include "cmd/corv-controller-manager/app/options/options.h"
#include "pkg/unicorv/extra_config.h"
#include "pkg/unicorv/supervisor.h"

namespace unicorv::pkg::unicorv {

struct ControllerManagerSettings {
  std::string corvconfig = "/var/lib/unicorv/corvconfig";
  std::string service_account_key_file;  // the API server's serving key
  std::string root_ca_file;              // the authority certificate
  // The cluster authority's pair, so the certificate-request signer runs
  // without the user pointing it anywhere.
  std::string cluster_signing_cert_file;
  std::string cluster_signing_key_file;
};

// The controller manager's options: the single-node settings, then the
// user's "controller-manager" entries over them.
::unicorv::cmd::corv_controller_manager::app::options::CMServer ControllerManagerOptions(
    const ControllerManagerSettings& settings, const ExtraOptionSlice& extra);

std::unique_ptr<Server> NewControllerManagerServer(const ControllerManagerSettings& settings,
                                                   const ExtraOptionSlice& extra, std::ostream& out);

}  // namespace unicorv::pkg::unicorv
