// The root command of the unicorv executable: flags, the start-up sequence,
// waiting for SIGINT, and shutdown.
#pragma once

#include <ostream>

#include "pkg/unicorv/unicorv_server.h"

namespace unicorv::pkg::unicorv {

// Parses argv into `server`. Returns the process exit code to end with at
// once (0 after --help, 2 after a flag error, with the message and usage on
// standard error), or -1 to go on.
int ParseFlags(int argc, char** argv, UnicorvServer& server);

// Prepares the node (certificates, settings, the store) and registers the
// components. A store that stops by itself later requests `shutdown`.
base::Status SetupServer(UnicorvServer& server, std::ostream& out, std::stop_source shutdown = {});

// The root command's run function; returns the process exit code.
int StartUnicorv(UnicorvServer& server, std::ostream& out);

// The host address: the IPv4 address of the interface with the default route.
base::Result<std::string> GetHostIP();

}  // namespace unicorv::pkg::unicorv
