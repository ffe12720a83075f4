// Where and how a resource is stored: the REST options a registry store is
// completed with, and the decorator that builds its storage.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "machinery/runtime/interfaces.h"
#include "machinery/runtime/schema/group_version.h"
#include "server/storage/interfaces.h"

namespace unicorv::server::storage::storagebackend {
struct Config;
}  // namespace unicorv::server::storage::storagebackend

namespace unicorv::server::registry::generic {

namespace runtime = ::unicorv::machinery::runtime;
namespace storage = ::unicorv::server::storage;
using Error = ::unicorv::machinery::util::errors::Error;

// The storage key of an object.
using ObjectKeyFunc = std::function<std::pair<std::string, Error>(runtime::Object& obj)>;
// Releases what a decorator built. Never null.
using DestroyFunc = std::function<void()>;

struct DecoratedStorage {
  std::shared_ptr<storage::Interface> storage;
  DestroyFunc destroy;
};

// Builds the storage of one resource: (copier, backend configuration,
// requested watch-cache size, an empty object of the kind, the resource
// prefix, the object key function, the new-list function, the attribute
// function, the trigger function).
using StorageDecorator = std::function<base::Result<DecoratedStorage>(
    const runtime::ObjectCopier* copier, std::shared_ptr<const storage::storagebackend::Config> config,
    std::optional<int> capacity, runtime::ObjectPtr object_type, const std::string& resource_prefix,
    ObjectKeyFunc key_func, std::function<runtime::ObjectPtr()> new_list_func, storage::AttrFunc get_attrs,
    storage::TriggerPublisherFunc trigger)>;

struct RESTOptions;

class RESTOptionsGetter {
 public:
  virtual ~RESTOptionsGetter() = default;
  virtual base::Result<RESTOptions> GetRESTOptions(const runtime::schema::GroupResource& resource) const = 0;
};

struct RESTOptions final : RESTOptionsGetter {
  std::shared_ptr<const storage::storagebackend::Config> StorageConfig;
  StorageDecorator Decorator;
  bool EnableGarbageCollection = false;
  int DeleteCollectionWorkers = 1;
  std::string ResourcePrefix;

  // The same options for every resource.
  base::Result<RESTOptions> GetRESTOptions(const runtime::schema::GroupResource&) const override { return *this; }
};

}  // namespace unicorv::server::registry::generic
