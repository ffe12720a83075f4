// An API server for the OpenAPI document's end-to-end tests: the generic
// server (TLS on 127.0.0.1 with a port the system picks, printed as
// "PORT <n>", the loopback token as the only credential) serving pods,
// config maps and secrets of the core group and stateful sets of the apps
// group from their real registries over an embedded store, with the
// document built from its routes at /swagger.json and the Swagger 1.2
// listing under /swaggerapi.
//
//   openapi_e2e_server <dir> <token>
//
// It serves until its standard input closes.
#include "server/plugin/pkg/audit/log/writer.h"
// (keep above: see the generic server's test server)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/log.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"
#include "pkg/apis/apps/install/install.h"
#include "pkg/printers/internalversion/printers.h"
#include "pkg/registry/apps/statefulset/storage/storage.h"
#include "pkg/registry/core/configmap/storage/storage.h"
#include "pkg/registry/core/pod/storage/storage.h"
#include "pkg/registry/core/secret/storage/storage.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/endpoints/installer.h"
#include "server/server/genericapiserver.h"
#include "test/e2e/testserver/test_server_kit.h"
#include "server/server/openapi/defaults.h"

namespace {

namespace gs = unicorv::server::server;
namespace e2e = unicorv::test::e2e;
namespace ep = unicorv::server::endpoints;
namespace runtime = unicorv::machinery::runtime;
namespace api = unicorv::pkg::api;
namespace registry = unicorv::pkg::registry;

template <typename T>
std::shared_ptr<unicorv::server::registry::rest::Storage> Must(unicorv::base::Result<T> r) {
  if (!r.ok()) {
    std::cerr << r.status().message() << "\n";
    std::_Exit(1);
  }
  return *r;
}

}  // namespace

int main(int argc, char** argv) {
  unicorv::base::InitLogging();
  unicorv::machinery::util::runtime::SetCrashOnPanic(false);
  if (argc != 3) {
    std::cerr << "usage: openapi_e2e_server <dir> <token>\n";
    return 2;
  }
  std::string dir = argv[1], token = argv[2];
  registry::grouptest::InstallGroups();

  registry::registrytest::Hoard hoard;
  if (!hoard.started().ok()) {
    std::cerr << hoard.started().message() << "\n";
    return 1;
  }
  auto core_options = hoard.options();
  auto apps_options = registry::grouptest::Options(hoard, {{"apps", "v1beta1"}});

  gs::Config c = gs::NewConfig(std::shared_ptr<const runtime::serializer::NegotiatedSerializer>(
      std::shared_ptr<void>(), &api::Codecs()));
  auto cert = e2e::ServeOnLoopback(c, dir, token);
  if (!cert.ok()) {
    std::cerr << cert.status().message() << "\n";
    return 1;
  }
  auto names = std::make_shared<gs::openapi::CanonicalNames>(std::vector<const runtime::Scheme*>{&api::Scheme()});
  gs::openapi::Config oc = gs::openapi::DefaultOpenAPIConfig(names, api::Scheme());
  oc.Info.Version = "v0.0.1";
  oc.CommonResponses[401] = gs::openapi::UnauthorizedResponse();
  c.OpenAPIDocument = gs::openapi::DocumentFunc(std::move(oc));
  auto swagger = std::make_shared<gs::routes::SwaggerConfig>(gs::routes::DefaultSwaggerConfig());
  swagger->ModelName = [names](const unicorv::machinery::reflect::TypeInfo* t) { return names->ShortName(t); };
  c.SwaggerConfig = swagger;
  c.EnableSwaggerUI = true;
  auto mapper = c.RequestContextMapper;
  auto s = gs::New(std::move(c).Complete(), "openapi-e2e", gs::EmptyDelegate());
  if (!s.ok()) {
    std::cerr << s.status().message() << "\n";
    return 1;
  }

  ep::APIGroupVersion core = e2e::CoreSchemeGroup("/api", runtime::GroupVersion("", "v1"), mapper);
  auto pods = registry::core::pod::storage::NewStorage(core_options, {});
  if (!pods.ok()) {
    std::cerr << pods.status().message() << "\n";
    return 1;
  }
  core.Storage["pods"] = pods->Pod;
  core.Storage["pods/status"] = pods->Status;
  core.Storage["pods/binding"] = pods->Binding;
  core.Storage["pods/proxy"] = pods->Proxy;
  core.Storage["configmaps"] = Must(registry::core::configmap::storage::NewREST(core_options));
  core.Storage["secrets"] = Must(registry::core::secret::storage::NewREST(core_options));
  ep::APIGroupVersion apps = e2e::CoreSchemeGroup("/apis", runtime::GroupVersion("apps", "v1beta1"), mapper);
  auto sets = registry::apps::statefulset::storage::NewREST(apps_options);
  if (!sets.ok()) {
    std::cerr << sets.status().message() << "\n";
    return 1;
  }
  apps.Storage["statefulsets"] = sets->main;
  apps.Storage["statefulsets/status"] = sets->status;
  return e2e::InstallAndRun(**s, {&core, &apps});
}
