// The storage option record: which store to reach and how, the media type
// objects are stored in, delete-collection workers, garbage collection and
// the watch cache. ApplyTo installs the source of every resource's storage
// options in the server configuration.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "server/registry/generic/options.h"
#include "server/server/config.h"
#include "server/server/storage/storage_factory.h"
#include "server/storage/storagebackend/config.h"
#include "server/util/flag/flagset.h"

namespace unicorv::server::server::options {

// The storages a resource's options may build: as they are, or behind a
// watch cache of a default capacity (the registry's decorators).
struct StorageDecorators {
  registry::generic::StorageDecorator Undecorated;
  std::function<registry::generic::StorageDecorator(int default_capacity)> WithCacher;
};

struct HoardOptions {
  storage::storagebackend::Config StorageConfig{.Prefix = "/registry"};
  std::string EncryptionProviderConfigFilepath;
  std::vector<std::string> HoardServersOverrides;
  std::string DefaultStorageMediaType = "application/json";
  int DeleteCollectionWorkers = 1;
  bool EnableGarbageCollection = true;
  bool EnableWatchCache = true;
  int DefaultWatchCacheSize = 100;

  void AddFlags(util::flag::FlagSet& fs);
  std::vector<base::Status> Validate() const;
  // Every resource gets the same backend configuration (a copy taken now),
  // its prefix "<group>/<resource>".
  void ApplyTo(Config& c, StorageDecorators decorators) const;
  // Each resource's configuration and prefix come from the factory.
  void ApplyWithStorageFactoryTo(std::shared_ptr<const server::storage::StorageFactory> factory, Config& c,
                                 StorageDecorators decorators) const;
};

}  // namespace unicorv::server::server::options
