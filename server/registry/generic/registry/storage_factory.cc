/*
 * Gives a store a function to call later for its storage. That function settles the capacity,
 * checks that there is a configuration, builds the raw backend and lays a cacher over it. A
 * failure at one of these steps comes back as a status, and a raw backend whose cacher could not
 * be built is destroyed first. On success the caller gets the cacher as its storage, with one
 * function that takes down both layers.
 */
#include "server/registry/generic/registry/storage_factory.h"

#include <fmt/format.h>

#include "server/registry/generic/storage_decorator.h"
#include "server/storage/cacher/cacher.h"
#include "server/storage/hoard/api_object_versioner.h"
#include "server/storage/storagebackend/config.h"

namespace unicorv::server::registry::generic::registry {

StorageDecorator StorageWithCacher(int default_capacity) {
  return [default_capacity](const runtime::ObjectCopier*, std::shared_ptr<const storage::storagebackend::Config> config,
                            std::optional<int> requested, runtime::ObjectPtr object_type,
                            const std::string& resource_prefix, ObjectKeyFunc key_func,
                            std::function<runtime::ObjectPtr()> new_list_func, storage::AttrFunc get_attrs,
                            storage::TriggerPublisherFunc trigger) -> base::Result<DecoratedStorage> {
    // A requested size wins even when it is 0 or negative: a request of 0 with a default of 100
    // gives 0 and is refused below, with no fall back to 100.
    const int capacity = requested ? *requested : default_capacity;
    if (capacity < 1) {
      return base::InvalidArgument(
          fmt::format("watch cache size for {} must be at least 1, got {}", resource_prefix, capacity));
    }
    if (!config) return base::InvalidArgument("Unable to create storage backend: no storage configuration");
    auto raw = NewRawStorage(*config);
    if (!raw.ok()) return raw.status();

    storage::cacher::CacherConfig cc;
    cc.CacheCapacity = capacity;
    cc.Storage = raw->storage;
    cc.Versioner = &storage::hoard::Versioner();
    cc.Type = object_type->type();
    cc.ResourcePrefix = resource_prefix;
    cc.KeyFunc = [key_func](const runtime::Object& obj) -> base::Result<std::string> {
      // The key function reads metadata through a mutable view only.
      auto [key, err] = key_func(const_cast<runtime::Object&>(obj));
      if (err) return err.ToStatus();
      return key;
    };
    cc.GetAttrsFunc = std::move(get_attrs);
    cc.TriggerPublisherFunc = std::move(trigger);
    cc.NewListFunc = std::move(new_list_func);
    cc.Codec = config->Codec;
    cc.Example = object_type;
    auto cacher = storage::cacher::NewCacherFromConfig(std::move(cc));
    if (!cacher.ok()) {
      // This path returns no DecoratedStorage, so the caller gets no function with which to
      // destroy the raw backend.
      raw->destroy();
      return cacher.status();
    }
    std::shared_ptr<storage::cacher::Cacher> c = std::move(*cacher);
    DestroyFunc raw_destroy = raw->destroy;
    // The function holds its own reference to the cacher, so it can still stop it after the store
    // has let go of its storage pointer.
    return DecoratedStorage{c, [c, raw_destroy] {
                              c->Stop();
                              raw_destroy();
                            }};
  };
}

}  // namespace unicorv::server::registry::generic::registry
