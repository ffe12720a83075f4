// What the providers share to reach their clouds: HTTP client options that
// trust a configured CA file (and take the environment's proxy), and the text of a configuration stream.
#pragma once

#include <istream>
#include <string>

#include "base/http/http.h"

namespace unicorv::pkg::cloudprovider {

// Trusts `ca_file` for https; empty: the system's roots.
base::http::ClientOptions ClientOptionsFor(const std::string& ca_file);
// As ClientOptionsFor, sending through the environment's proxy (NO_PROXY's
// names and ranges, and loopback, go direct).
base::http::ClientOptions ProxiedClientOptionsFor(const std::string& ca_file);
std::string ReadAll(std::istream& in);

}  // namespace unicorv::pkg::cloudprovider
