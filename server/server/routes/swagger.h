// The Swagger 1.2 listing of the REST container: the resource listing at
// the API path ("/swaggerapi") and, below it, one API declaration per web
// service ("/swaggerapi/api/v1") with its routes' operations and the models
// of the types they read and write, read off the field tables.
//
// Thread safety: the documents are made once at installation; the handlers
// only read them.
#pragma once

#include <functional>
#include <string>

#include "server/server/webservice/container.h"

namespace unicorv::server::server::routes {

struct SwaggerConfig {
  std::string ApiPath = "/swaggerapi";
  std::string WebServicesUrl;  // the declarations' base path
  // The model name of a record ("v1.Pod"); empty: the record's own name.
  std::function<std::string(const machinery::reflect::TypeInfo*)> ModelName;
};

// API path "/swaggerapi". The UI is the embedded one the standard routes
// serve at "/swagger-ui/", never files of a host directory, so the record
// keeps no UI paths; time fields are written "date-time" by the listing.
SwaggerConfig DefaultSwaggerConfig();

// The documents of the services `c` holds now, as a web service at the API
// path added to `c`.
void InstallSwagger(const SwaggerConfig& config, webservice::Container& c);

// The API declaration of one web service (JSON), for tests.
std::string APIDeclaration(const SwaggerConfig& config, const webservice::WebService& ws);

}  // namespace unicorv::server::server::routes
