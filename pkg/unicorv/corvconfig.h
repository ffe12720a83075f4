// The client configuration file the launcher's controllers read to reach
// the API server: its secure URL on loopback, the generated authority as the
// trusted root and the admin client pair (the serving pair, O=system:masters).
#pragma once

#include <string>

#include "base/status.h"
#include "pkg/unicorv/certs.h"

namespace unicorv::pkg::unicorv {

// "<state dir>/corvconfig".
std::string CorvconfigPath(const std::string& state_directory);

// Writes the file atomically, replacing what was there: the port may differ
// from the last start's.
base::Status WriteCorvconfig(const std::string& path, int apiserver_port, const CertPaths& certs);

}  // namespace unicorv::pkg::unicorv
