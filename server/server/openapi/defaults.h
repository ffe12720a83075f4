// The OpenAPI configuration of an API server and the document function the
// generic server's configuration takes (Config::OpenAPIDocument).
//
//   auto names = std::make_shared<openapi::CanonicalNames>(schemes);
//   openapi::Config oc = openapi::DefaultOpenAPIConfig(names, scheme);
//   oc.Info.Version = "v1.7.0";
//   server_config.OpenAPIDocument = openapi::DocumentFunc(std::move(oc));
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "machinery/runtime/scheme.h"
#include "server/server/openapi/builder.h"
#include "server/server/openapi/definitions.h"
#include "server/server/webservice/container.h"

namespace unicorv::server::server::openapi {

// Schemes "https", "/swaggerapi" left out, title "Generic API Server",
// default response "Default Response.", operation ids and tags from the
// routes' operation names and paths, definition names (with the kinds each
// describes) from `scheme`, definitions and canonical names from `names`.
Config DefaultOpenAPIConfig(std::shared_ptr<const CanonicalNames> names, const machinery::runtime::Scheme& scheme);

// The response every operation gets for 401 when it lists none.
std::string UnauthorizedResponse();

// Builds the JSON document from the container's web services with a copy of
// `config` each time it is called.
std::function<base::Result<std::string>(const webservice::Container&)> DocumentFunc(Config config);

}  // namespace unicorv::server::server::openapi
