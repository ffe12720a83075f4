// An API server for the third-party kinds' end-to-end tests: the generic
// server (TLS on 127.0.0.1 with a port the system picks, printed as
// "PORT <n>", the loopback token as the only credential) serving extensions
// "thirdpartyresources" over a real embedded store, with the endpoint server
// and its sync hook, which install and remove the declared kinds' endpoints.
//
//   thirdparty_e2e_server <dir> <token>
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
#include "pkg/api/register.h"
#include "pkg/master/thirdparty/thirdparty.h"
#include "pkg/registry/extensions/rest/thirdparty_controller.h"
#include "pkg/registry/extensions/thirdpartyresource/storage/storage.h"
#include "pkg/registry/grouptest/grouptest.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/server/apigroup.h"
#include "server/server/genericapiserver.h"
#include "test/e2e/testserver/test_server_kit.h"

namespace {

namespace gs = unicorv::server::server;
namespace e2e = unicorv::test::e2e;
namespace runtime = unicorv::machinery::runtime;
namespace api = unicorv::pkg::api;
namespace generic = unicorv::server::registry::generic;

// Every resource in the one store, as the getter gives it.
class Factory final : public gs::storage::StorageFactory {
 public:
  explicit Factory(std::shared_ptr<const generic::RESTOptionsGetter> getter) : getter_(std::move(getter)) {}
  std::vector<gs::storage::Backend> Backends() const override { return {}; }
  unicorv::base::Result<unicorv::server::storage::storagebackend::Config> NewConfig(
      const runtime::schema::GroupResource& gr) const override {
    auto o = getter_->GetRESTOptions(gr);
    if (!o.ok()) return o.status();
    return *o->StorageConfig;
  }
  std::string ResourcePrefix(const runtime::schema::GroupResource& gr) const override { return gr.Resource; }

 private:
  std::shared_ptr<const generic::RESTOptionsGetter> getter_;
};

}  // namespace

int main(int argc, char** argv) {
  unicorv::base::InitLogging();
  unicorv::machinery::util::runtime::SetCrashOnPanic(false);
  if (argc != 3) {
    std::cerr << "usage: thirdparty_e2e_server <dir> <token>\n";
    return 2;
  }
  std::string dir = argv[1], token = argv[2];
  unicorv::pkg::registry::registrytest::Hoard hoard;
  if (!hoard.started().ok()) {
    std::cerr << hoard.started().message() << "\n";
    return 1;
  }
  auto getter = unicorv::pkg::registry::grouptest::Options(hoard, {{"extensions", "v1beta1"}});

  auto codecs = std::shared_ptr<const runtime::serializer::NegotiatedSerializer>(std::shared_ptr<void>(), &api::Codecs());
  gs::Config c = gs::NewConfig(codecs);
  auto served = e2e::ServeOnLoopback(c, dir, token);
  if (!served.ok()) {
    std::cerr << served.status().message() << "\n";
    return 1;
  }
  auto s = gs::New(std::move(c).Complete(), "thirdparty-e2e", gs::EmptyDelegate());
  if (!s.ok()) {
    std::cerr << s.status().message() << "\n";
    return 1;
  }

  gs::APIGroupInfo info = gs::NewDefaultAPIGroupInfo("extensions", api::Registry(), &api::Scheme(), &api::ParameterCodec(), codecs);
  auto tprs = unicorv::pkg::registry::extensions::thirdpartyresource::storage::NewREST(getter);
  if (!tprs.ok()) {
    std::cerr << tprs.status().message() << "\n";
    return 1;
  }
  info.VersionedResourcesStorageMap["v1beta1"]["thirdpartyresources"] = *tprs;
  if (auto st = (*s)->InstallAPIGroup(info); !st.ok()) {
    std::cerr << st.message() << "\n";
    return 1;
  }
  auto tpr = unicorv::pkg::master::thirdparty::ThirdPartyResourceServer::New(*s, Factory(getter), nullptr);
  if (!tpr.ok()) {
    std::cerr << tpr.status().message() << "\n";
    return 1;
  }
  namespace extrest = unicorv::pkg::registry::extensions::rest;
  auto hook = std::make_shared<extrest::ThirdPartyHook>(*tpr, extrest::ClientLister);
  std::string cert = *served;
  // The server keeps its hooks, and the hook (through the resource server)
  // the server: weak references, or the server would keep itself alive.
  std::weak_ptr<gs::GenericAPIServer> weak_server = *s;
  std::weak_ptr<extrest::ThirdPartyHook> weak_hook = hook;
  // The loopback configuration learns the port only once the server listens.
  (void)(*s)->AddPostStartHook(extrest::ThirdPartyHook::kName, [weak_hook, weak_server, cert, token](
                                                                   const gs::PostStartHookContext& ctx) {
    auto server = weak_server.lock();
    auto hook = weak_hook.lock();
    if (!server || !hook) return unicorv::base::OkStatus();
    gs::PostStartHookContext local = ctx;
    local.LoopbackClientConfig = std::make_shared<unicorv::client::rest::Config>();
    local.LoopbackClientConfig->Host = "https://127.0.0.1:" + std::to_string(server->EffectiveSecurePort());
    local.LoopbackClientConfig->BearerToken = token;
    local.LoopbackClientConfig->CAData = cert;
    return hook->Run(local);
  });

  return e2e::InstallAndRun(**s);
}
