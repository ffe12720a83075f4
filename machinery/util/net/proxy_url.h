// The environment's proxy choice in the form HTTP clients take it: a URL
// in, the proxy's URL (or "" for a direct connection) out.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::machinery::util::net {

// HTTP_PROXY / HTTPS_PROXY (or their lower-case forms), with NO_PROXY's
// names and address ranges going direct and loopback never proxied.
std::function<base::Result<std::string>(std::string_view url)> EnvironmentProxyForURL();

}  // namespace unicorv::machinery::util::net
