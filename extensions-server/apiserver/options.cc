/*
 * Gives each custom resource the storage options its registry is built with.
 * NewCRDRESTOptionsGetter copies the core storage configuration once and swaps in the codec and
 * copier. After that, GetRESTOptions hands the same shared configuration to every resource, so
 * only ResourcePrefix differs from one result to the next.
 */
#include "extensions-server/apiserver/options.h"

#include "extensions-server/apiserver/codecs.h"
#include "extensions-server/registry/customresource/types.h"
#include "server/registry/generic/registry/storage_factory.h"
#include "server/registry/generic/storage_decorator.h"

namespace unicorv::extensions_server::apiserver {

base::Result<generic::RESTOptions> CRDRESTOptionsGetter::GetRESTOptions(
    const machinery::runtime::schema::GroupResource& resource) const {
  generic::RESTOptions o;
  o.StorageConfig = StorageConfig;
  // The explicit StorageDecorator gives both branches a common type. With the cache off,
  // DefaultWatchCacheSize has no effect.
  o.Decorator = EnableWatchCache ? ::unicorv::server::registry::generic::registry::StorageWithCacher(DefaultWatchCacheSize)
                                 : generic::StorageDecorator(generic::UndecoratedStorage);
  o.EnableGarbageCollection = EnableGarbageCollection;
  o.DeleteCollectionWorkers = DeleteCollectionWorkers;
  // Group "sample.test" with resource "widgets" gives "sample.test/widgets", which keeps equal
  // plurals of different groups apart.
  o.ResourcePrefix = resource.Group + "/" + resource.Resource;
  return o;
}

std::shared_ptr<CRDRESTOptionsGetter> NewCRDRESTOptionsGetter(const ::unicorv::server::storage::storagebackend::Config& core,
                                                             bool enable_watch_cache, int watch_cache_size,
                                                             bool enable_garbage_collection, int delete_collection_workers) {
  // Allocated once and never freed, because each configuration made here keeps this bare pointer.
  static const auto* copier = new UnstructuredCopier();
  auto config = std::make_shared<::unicorv::server::storage::storagebackend::Config>(core);
  // The codec is a shared instance owned elsewhere, so the deleter does nothing.
  config->Codec = std::shared_ptr<const machinery::runtime::Codec>(
      &registry::customresource::JSONCodecInstance(), [](const auto*) {});
  config->Copier = copier;
  auto g = std::make_shared<CRDRESTOptionsGetter>();
  g->StorageConfig = std::move(config);
  g->StoragePrefix = core.Prefix;
  g->EnableWatchCache = enable_watch_cache;
  g->DefaultWatchCacheSize = watch_cache_size;
  g->EnableGarbageCollection = enable_garbage_collection;
  g->DeleteCollectionWorkers = delete_collection_workers;
  return g;
}

}  // namespace unicorv::extensions_server::apiserver
