/*
 * Prepares the API descriptions on the server configuration. One table of type names is shared by
 * the OpenAPI document and the older swagger listing. SecurityJSON renders the authenticators'
 * definitions as text, which ApplyOpenAPI stores in the OpenAPI configuration before moving that
 * into the document function.
 */
#include "cmd/corv-apiserver/app/openapi.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "pkg/api/register.h"
#include "pkg/version/version.h"
#include "server/server/openapi/defaults.h"
#include "server/server/routes/swagger.h"

namespace unicorv::cmd::corv_apiserver::app {

namespace gs = ::unicorv::server::server;
namespace factory = ::unicorv::server::authentication::authenticatorfactory;

std::pair<std::string, std::string> SecurityJSON(const factory::SecurityDefinitions& security) {
  if (security.empty()) return {};
  rapidjson::StringBuffer defs, reqs;
  rapidjson::Writer<rapidjson::StringBuffer> d(defs), r(reqs);
  d.StartObject();
  r.StartArray();
  // Both texts grow in the same pass, so a defined scheme also gets its requirement. A scheme
  // "Token" with type "apiKey" and in "header" gives {"Token":{"type":"apiKey","in":"header"}} and
  // [{"Token":[]}].
  for (const auto& [name, s] : security) {
    d.Key(name.c_str());
    d.StartObject();
    auto member = [&](const char* key, const std::string& value) {
      if (value.empty()) return;
      d.Key(key);
      d.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    };
    member("type", s.Type);
    member("name", s.Name);
    member("in", s.In);
    member("description", s.Description);
    d.EndObject();
    // Each scheme gets an object of its own because OpenAPI treats the list's entries as
    // alternatives; names put into one object would all be required together.
    r.StartObject();
    r.Key(name.c_str());
    r.StartArray();
    r.EndArray();
    r.EndObject();
  }
  d.EndObject();
  r.EndArray();
  return {defs.GetString(), reqs.GetString()};
}

void ApplyOpenAPI(const factory::SecurityDefinitions& security, gs::Config& c,
                  const std::vector<const machinery::runtime::Scheme*>& more) {
  std::vector<const machinery::runtime::Scheme*> schemes{&pkg::api::Scheme()};
  schemes.insert(schemes.end(), more.begin(), more.end());
  auto names = std::make_shared<gs::openapi::CanonicalNames>(schemes);
  gs::openapi::Config oc = gs::openapi::DefaultOpenAPIConfig(names, pkg::api::Scheme());
  oc.Info.Title = "Corvane";
  oc.Info.Version = pkg::version::Get().String();
  oc.CommonResponses[401] = gs::openapi::UnauthorizedResponse();
  std::tie(oc.SecurityDefinitions, oc.DefaultSecurity) = SecurityJSON(security);
  c.OpenAPIDocument = gs::openapi::DocumentFunc(std::move(oc));
  auto swagger = std::make_shared<gs::routes::SwaggerConfig>(gs::routes::DefaultSwaggerConfig());
  // The captured shared pointer keeps the name table alive after this function returns.
  swagger->ModelName = [names](const machinery::reflect::TypeInfo* t) { return names->ShortName(t); };
  c.SwaggerConfig = swagger;
}

}  // namespace unicorv::cmd::corv_apiserver::app
