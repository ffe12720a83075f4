#include "extensions-server/apiserver/options.h"

#include "server/registry/generic/registry/storage_factory.h"
#include "server/registry/generic/storage_decorator.h"

namespace unicorv::extensions_server::apiserver {

base::Result<generic::RESTOptions> CRDRESTOptionsGetter::GetRESTOptions(
    const machinery::runtime::schema::GroupResource& resource) const {
  generic::RESTOptions o;
  o.StorageConfig = StorageConfig;
  o.Decorator = EnableWatchCache ? ::unicorv::server::registry::generic::registry::StorageWithCacher(DefaultWatchCacheSize)
                                 : generic::StorageDecorator(generic::UndecoratedStorage);
  o.EnableGarbageCollection = EnableGarbageCollection;
  o.DeleteCollectionWorkers = DeleteCollectionWorkers;
  o.ResourcePrefix = resource.Group + "/" + resource.Resource;
  return o;
}

}  // namespace unicorv::extensions_server::apiserver
