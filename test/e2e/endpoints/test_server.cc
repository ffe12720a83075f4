// An API server for the REST layer's end-to-end tests: the generic server
// (TLS on 127.0.0.1 with a port the system picks, printed as "PORT <n>", the
// loopback token as the only credential) serving pods, services and config
// maps of the core group and stateful sets of the apps group from storages
// in memory. Each new watch first sends an ADDED and a DELETED event of the
// pod "w" and then ends.
//
//   endpoints_e2e_server <dir> <token>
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
#include "pkg/api/types.h"
#include "pkg/apis/apps/install/install.h"
#include "pkg/apis/apps/types.h"
#include "server/endpoints/installer.h"
#include "server/endpoints/testing/fake_storage.h"
#include "server/endpoints/testing/pods.h"
#include "server/server/genericapiserver.h"
#include "test/e2e/testserver/test_server_kit.h"

namespace {

namespace gs = unicorv::server::server;
namespace e2e = unicorv::test::e2e;
namespace ep = unicorv::server::endpoints;
namespace runtime = unicorv::machinery::runtime;
namespace api = unicorv::pkg::api;

template <typename T, typename L>
std::shared_ptr<ep::testing::FakeStorage> Store(std::string group, std::string resource) {
  auto s = std::make_shared<ep::testing::FakeStorage>(
      unicorv::machinery::api::errors::QualifiedResource{std::move(group), std::move(resource)},
      [] { return std::make_shared<runtime::Object>(runtime::Object::From(T{})); },
      [] { return std::make_shared<runtime::Object>(runtime::Object::From(L{})); });
  s->watch_events = {{"ADDED", ep::testing::MakePod("w", "default")},
                     {"DELETED", ep::testing::MakePod("w", "default")}};
  s->end_watches = true;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  unicorv::base::InitLogging();
  unicorv::machinery::util::runtime::SetCrashOnPanic(false);
  if (argc != 3) {
    std::cerr << "usage: endpoints_e2e_server <dir> <token>\n";
    return 2;
  }
  std::string dir = argv[1], token = argv[2];
  api::install::InstallDefault();
  unicorv::pkg::apis::apps::install::InstallDefault();

  gs::Config c = gs::NewConfig(std::shared_ptr<const runtime::serializer::NegotiatedSerializer>(
      std::shared_ptr<void>(), &api::Codecs()));
  auto cert = e2e::ServeOnLoopback(c, dir, token);
  if (!cert.ok()) {
    std::cerr << cert.status().message() << "\n";
    return 1;
  }
  auto mapper = c.RequestContextMapper;
  auto s = gs::New(std::move(c).Complete(), "endpoints-e2e", gs::EmptyDelegate());
  if (!s.ok()) {
    std::cerr << s.status().message() << "\n";
    return 1;
  }

  ep::APIGroupVersion core = e2e::CoreSchemeGroup("/api", runtime::GroupVersion("", "v1"), mapper);
  core.Storage["pods"] = Store<api::Pod, api::PodList>("", "pods");
  core.Storage["services"] = Store<api::Service, api::ServiceList>("", "services");
  core.Storage["configmaps"] = Store<api::ConfigMap, api::ConfigMapList>("", "configmaps");
  ep::APIGroupVersion apps = e2e::CoreSchemeGroup("/apis", runtime::GroupVersion("apps", "v1beta1"), mapper);
  namespace apps_api = unicorv::pkg::apis::apps;
  apps.Storage["statefulsets"] = Store<apps_api::StatefulSet, apps_api::StatefulSetList>("apps", "statefulsets");
  return e2e::InstallAndRun(**s, {&core, &apps});
}
