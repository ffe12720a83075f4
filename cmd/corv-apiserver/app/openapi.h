// The core server's API documents: the OpenAPI 2.0 document at
// /swagger.json and the older per-service listing under /swaggerapi.
#pragma once

#include <vector>

#include "machinery/runtime/scheme.h"
#include "server/authentication/authenticatorfactory/delegating.h"
#include "server/server/config.h"

namespace unicorv::cmd::corv_apiserver::app {

// Sets Config::OpenAPIDocument and Config::SwaggerConfig on `c`: names from
// the API scheme (and the kinds of `more`), this build's version, a 401
// answer on every operation and the security schemes the authenticators
// accept.
void ApplyOpenAPI(const server::authentication::authenticatorfactory::SecurityDefinitions& security,
                  server::server::Config& c, const std::vector<const machinery::runtime::Scheme*>& more = {});

// The security definitions object and the default requirement list as JSON
// texts ("" for none).
std::pair<std::string, std::string> SecurityJSON(
    const server::authentication::authenticatorfactory::SecurityDefinitions& security);

}  // namespace unicorv::cmd::corv_apiserver::app
