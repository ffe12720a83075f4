// The OpenAPI (Swagger 2.0) document of a server's REST routes: one path
// item per route path, one operation per route with its parameters,
// responses and vendor extensions, and the schema of every type the routes
// read or write, taken from a table of definitions the configuration
// supplies.
//
//   openapi::Config c = openapi::DefaultOpenAPIConfig(definitions, scheme);
//   auto doc = openapi::BuildSwaggerSpec(container.RegisteredWebServices(), c);
//
// Thread safety: a build uses its configuration alone; run one build per
// configuration at a time.
#pragma once

#include <rapidjson/document.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "server/endpoints/openapi/openapi.h"
#include "server/server/webservice/container.h"

namespace unicorv::server::server::openapi {

// A type's schema and the canonical names of the types it refers to.
struct OpenAPIDefinition {
  rapidjson::Document schema;
  std::vector<std::string> dependencies;
};
using Definitions = std::map<std::string, OpenAPIDefinition>;
// Canonical type name to "#/definitions/<escaped definition name>".
using ReferenceCallback = std::function<std::string(const std::string& canonical)>;
using GetOpenAPIDefinitions = std::function<Definitions(const ReferenceCallback&)>;

struct DocumentInfo {
  std::string Title;
  std::string Version;
  std::string Description;
};

struct Config {
  std::vector<std::string> ProtocolList;  // the schemes of every operation
  DocumentInfo Info;
  // Response objects as JSON texts: the answer of an operation left without
  // any, and those added to every operation lacking their code.
  std::string DefaultResponse;
  std::map<int, std::string> CommonResponses;
  std::vector<std::string> IgnorePrefixes;
  GetOpenAPIDefinitions GetDefinitions;
  std::function<base::Result<endpoints::openapi::OperationIDAndTags>(const webservice::Route&)> GetOperationIDAndTags;
  std::function<endpoints::openapi::DefinitionNamer::Definition(const std::string& canonical)> GetDefinitionName;
  std::function<base::Status(rapidjson::Document&)> PostProcessSpec;
  // A Security Definitions object and the list of requirement objects, as
  // JSON texts; "" for none.
  std::string SecurityDefinitions;
  std::string DefaultSecurity;
  // The canonical name ("path/of/package.Name") of a named type; the bare
  // type name for the plain scalars, "" for an unnamed one.
  std::function<std::string(const machinery::reflect::TypeInfo*)> CanonicalTypeName;
};

// Builds the document; the first error ends the build and no document is
// returned. Fills the configuration's empty naming hooks and common
// responses with their defaults.
base::Result<rapidjson::Document> BuildSwaggerSpec(const std::vector<webservice::WebServicePtr>& services,
                                                   Config& config);

// The document as the JSON text it is served from.
std::string ToJSON(const rapidjson::Value& doc);

}  // namespace unicorv::server::server::openapi
