#include "pkg/registry/registrytest/registrytest.h"

#include "machinery/api/errors/errors.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"
#include "server/registry/generic/registry/storage_factory.h"
#include "server/registry/generic/storage_decorator.h"
#include "server/storage/storagebackend/config.h"

namespace unicorv::pkg::registry::registrytest {

base::Result<generic::RESTOptions> Options::GetRESTOptions(
    const machinery::runtime::schema::GroupResource& resource) const {
  generic::RESTOptions o;
  o.StorageConfig = config_;
  o.Decorator = cached_ ? server::registry::generic::registry::StorageWithCacher(100)
                        : generic::StorageDecorator(generic::UndecoratedStorage);
  o.EnableGarbageCollection = true;
  o.DeleteCollectionWorkers = 1;
  o.ResourcePrefix = resource.Resource;
  return o;
}

Hoard::Hoard() {
  pkg::api::install::InstallDefault();
  config_ = std::make_shared<server::storage::storagebackend::Config>();
  config_->Type = server::storage::storagebackend::kStorageTypeHoard3;
  config_->Prefix = "/registry";
  config_->ServerList = {store_.ClientURL()};
  config_->Codec = server::storage::testing::CoreProtobufCodec();
  config_->Copier = &pkg::api::Scheme();
}

std::shared_ptr<const generic::RESTOptionsGetter> Hoard::options(bool cached) const {
  return std::make_shared<Options>(config_, cached);
}

int Code(const machinery::util::errors::Error& err) {
  const auto* s = machinery::api::errors::AsStatusError(err);
  return s ? s->ErrStatus.Code : 0;
}

Context NamespaceContext(const std::string& ns) {
  Context ctx;
  if (!ns.empty()) ctx = server::endpoints::request::WithNamespace(ctx, ns);
  return ctx;
}

}  // namespace unicorv::pkg::registry::registrytest
