#include "pkg/master/thirdparty/thirdparty.h"

namespace unicorv::pkg::master::thirdparty {

struct ThirdPartyResourceServer::Entry {};

ThirdPartyResourceServer::~ThirdPartyResourceServer() = default;

base::Result<std::shared_ptr<ThirdPartyResourceServer>> ThirdPartyResourceServer::New(
    std::shared_ptr<server::server::GenericAPIServer> api_server, const server::server::storage::StorageFactory& storage,
    std::shared_ptr<const generic::RESTOptionsGetter> crd_getter, std::shared_ptr<Migrator> migrator) {
  auto config = storage.NewConfig({"extensions", "thirdpartyresources"});
  if (!config.ok()) return config.status().WithContext("Error building third party storage");
  std::shared_ptr<ThirdPartyResourceServer> s(new ThirdPartyResourceServer());
  s->server_ = api_server;
  auto opts = std::make_shared<generic::RESTOptions>();
  opts->StorageConfig = std::make_shared<const server::storage::storagebackend::Config>(*config);
  s->storage_options_ = opts;
  s->crd_getter_ = std::move(crd_getter);
  s->migrator_ = std::move(migrator);
  return s;
}

base::Result<bool> ThirdPartyResourceServer::HasThirdPartyResource(const ext::ThirdPartyResource&) { return false; }
base::Status ThirdPartyResourceServer::InstallThirdPartyResource(const ext::ThirdPartyResource&) {
  return base::Unimplemented("third party resources are not served yet");
}
std::vector<std::string> ThirdPartyResourceServer::ListThirdPartyResources() { return {}; }
base::Status ThirdPartyResourceServer::RemoveThirdPartyResource(const std::string&) { return base::OkStatus(); }

}  // namespace unicorv::pkg::master::thirdparty
