// The configuration of a store of one member alone on loopback, as tests,
// benchmarks and the processes tests start use it.
#pragma once

#include <string>

#include "hoard/embed/config.h"

namespace unicorv::hoard::embed {

// Its data in `dir`. With no URLs the member listens on ports the kernel
// picks ("https" for clients when `client_tls`) and ticks every 10 ms with
// 100 ms elections, so that it leads at once. With URLs it listens on and
// advertises them, at the default ticks, as a long-running member would.
Config SingleMemberConfig(const std::string& dir, bool client_tls = false);
Config SingleMemberConfig(const std::string& dir, const std::string& client_url, const std::string& peer_url);

}  // namespace unicorv::hoard::embed
