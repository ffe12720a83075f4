/*
 * Wires an API server's canonical names and scheme into the hooks that BuildSwaggerSpec calls, and
 * wraps a configuration in a function that renders a container's routes as JSON text on each call.
 */
#include "server/server/openapi/defaults.h"

namespace unicorv::server::server::openapi {

Config DefaultOpenAPIConfig(std::shared_ptr<const CanonicalNames> names, const machinery::runtime::Scheme& scheme) {
  Config c;
  c.ProtocolList = {"https"};
  c.IgnorePrefixes = {"/swaggerapi"};
  c.Info.Title = "Generic API Server";
  c.DefaultResponse = R"({"description":"Default Response."})";
  c.GetOperationIDAndTags = [](const webservice::Route& r) {
    return endpoints::openapi::GetOperationIDAndTags(r.operation, r.path);
  };
  // Held by shared pointer so that copies of the configuration use one namer; the hooks likewise
  // keep names alive by owning a share of it.
  auto namer = std::make_shared<endpoints::openapi::DefinitionNamer>(
      scheme, [names](const machinery::reflect::TypeInfo* t) { return names->Name(t); });
  c.GetDefinitionName = [namer](const std::string& canonical) { return namer->GetDefinitionName(canonical); };
  c.GetDefinitions = [names](const ReferenceCallback& ref) { return names->Build(ref); };
  c.CanonicalTypeName = [names](const machinery::reflect::TypeInfo* t) { return names->Name(t); };
  return c;
}

std::string UnauthorizedResponse() { return R"({"description":"Unauthorized"})"; }

std::function<base::Result<std::string>(const webservice::Container&)> DocumentFunc(Config config) {
  return [config = std::move(config)](const webservice::Container& c) -> base::Result<std::string> {
    // The builder fills defaults into the configuration it is given, and the captured one is const
    // inside this lambda.
    Config copy = config;
    auto doc = BuildSwaggerSpec(c.RegisteredWebServices(), copy);
    if (!doc.ok()) return doc.status();
    return ToJSON(*doc);
  };
}

}  // namespace unicorv::server::server::openapi
