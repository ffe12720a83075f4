// Where custom resources are stored: the core server's storage settings with
// the unstructured JSON codec and copier (the server chain's configuration
// fills it), so every custom resource is kept as the JSON document it is,
// under "<group>/<plural>" below the storage prefix.
#pragma once

#include <memory>
#include <string>

#include "server/registry/generic/options.h"
#include "server/storage/storagebackend/config.h"

namespace unicorv::extensions_server::apiserver {

namespace generic = ::unicorv::server::registry::generic;

struct CRDRESTOptionsGetter final : generic::RESTOptionsGetter {
  std::shared_ptr<const ::unicorv::server::storage::storagebackend::Config> StorageConfig;
  std::string StoragePrefix;  // not used: the storage configuration carries the prefix
  bool EnableWatchCache = false;
  int DefaultWatchCacheSize = 100;
  bool EnableGarbageCollection = false;
  int DeleteCollectionWorkers = 1;

  // Never fails.
  base::Result<generic::RESTOptions> GetRESTOptions(
      const machinery::runtime::schema::GroupResource& resource) const override;
};

// The getter over a copy of the core server's storage configuration with
// the unstructured JSON codec and copier swapped in.
std::shared_ptr<CRDRESTOptionsGetter> NewCRDRESTOptionsGetter(const ::unicorv::server::storage::storagebackend::Config& core,
                                                             bool enable_watch_cache, int watch_cache_size,
                                                             bool enable_garbage_collection, int delete_collection_workers);

}  // namespace unicorv::extensions_server::apiserver
