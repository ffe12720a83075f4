// The privileges pods may use in this cluster, set once for the life of the
// process: the first Initialize (or Setup, or a Get before either) wins.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace unicorv::pkg::capabilities {

// Pod sources ("file", "http", "api") whose pods may use the host's
// namespaces.
struct PrivilegedSources {
  std::vector<std::string> HostNetworkSources;
  std::vector<std::string> HostPIDSources;
  std::vector<std::string> HostIPCSources;
};

struct Capabilities {
  bool AllowPrivileged = false;
  capabilities::PrivilegedSources PrivilegedSources;
  // Bytes per second for each proxied connection; 0 means no limit.
  int64_t PerConnectionBandwidthLimitBytesPerSec = 0;
};

// Stores `c` on the first call in the process; later calls do nothing.
void Initialize(const Capabilities& c);
void Setup(bool allow_privileged, const PrivilegedSources& sources, int64_t per_connection_bytes_per_sec);
// The stored record; initialises the defaults (nothing allowed) when no one
// did before.
Capabilities Get();

}  // namespace unicorv::pkg::capabilities
