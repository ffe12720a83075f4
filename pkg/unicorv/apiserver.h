// The "apiserver" component: the cluster API server's option record with the
// single-node settings and the user's "apiserver" extra-config entries, run
// in the supervisor's restart loop and ready once /healthz answers "ok" to
// the admin client certificate.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/corv-apiserver/app/options/options.h"
#include "pkg/unicorv/supervisor.h"
#include "pkg/unicorv/unicorv_server.h"

namespace unicorv::pkg::unicorv {

// The options the launcher gives the API server; `store_urls` are the
// embedded store's client URLs.
cmd::corv_apiserver::app::options::ServerRunOptions APIServerOptions(const UnicorvServer& s,
                                                                     const std::vector<std::string>& store_urls);

// Said once when the API server cannot choose an address to advertise.
inline constexpr std::string_view kNoAdvertiseAddressHint =
    "apiserver: no address to advertise: this host has no default route (or none with a usable address). "
    "Give the API server one with --extra-config=apiserver.GenericServerRunOptions.AdvertiseAddress=<an IP "
    "address of this host>";

// The supervised component over those options.
std::unique_ptr<Server> NewAPIServer(const UnicorvServer& s, const std::vector<std::string>& store_urls,
                                     std::ostream& out);

}  // namespace unicorv::pkg::unicorv
