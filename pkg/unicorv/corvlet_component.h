// The "corvlet" component: the node agent's options from its own defaults
// with the launcher's single-node settings, then the user's extra-config
// entries, run in the supervisor's restart loop; ready at once.
//
// The agent's port is not left open: it serves the launcher's CA-signed
// pair, takes client certificates of the launcher's CA, has every request
// authorized by the API server (SubjectAccessReview), admits no anonymous
// caller, and serves no read-only port.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "cmd/corvlet/app/options/options.h"
#include "pkg/unicorv/unicorv_server.h"

namespace unicorv::pkg::unicorv {

// The pod range the agent is given when no controller assigns the Node one.
inline constexpr char kLauncherPodCIDR[] = "10.180.1.0/24";

// The option record as the component runs it; the agent's serving pair is
// made (or reused) in the certificate directory.
base::Result<cmd::corvlet::app::options::CorvletServer> CorvletOptions(const UnicorvServer& s,
                                                                       const std::string& corvconfig);

std::unique_ptr<Server> NewCorvletServer(const UnicorvServer& s, const std::string& corvconfig, std::ostream& out);

}  // namespace unicorv::pkg::unicorv
