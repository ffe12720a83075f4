// The construction recipe of a registry store, the REST object that serves
// it, and the status subresource: a copy of the completed store that differs
// only in its update strategy, so both paths write the same keys through the
// same storage and conflict checks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/registry/generic/options.h"
#include "server/registry/generic/registry/store.h"
#include "server/registry/rest/rest.h"
#include "server/registry/rest/strategy.h"

namespace unicorv::server::registry::corestore {

namespace rest = ::unicorv::server::registry::rest;
namespace generic = ::unicorv::server::registry::generic;
namespace storage = ::unicorv::server::storage;
using Store = ::unicorv::server::registry::generic::registry::Store;
using rest::Context;
using rest::ObjectPtr;
using rest::ObjectResult;

// What a store takes from the server it serves in: the copier of its
// scheme, and the watch-cache size of a resource (none: the default).
struct Binding {
  const machinery::runtime::ObjectCopier* copier = nullptr;
  std::function<std::optional<int>(const std::string& resource)> watch_cache_size;
};

struct StoreConfig {
  std::string resource;        // in `group`
  std::string group;           // empty: the core group
  std::string cache_size_key;  // empty: `resource`
  std::function<ObjectPtr()> new_func;
  std::function<ObjectPtr()> new_list_func;
  storage::AttrFunc attrs;
  std::vector<std::string> index_fields;  // of the matcher
  std::shared_ptr<const rest::RESTCreateStrategy> create;
  std::shared_ptr<const rest::RESTUpdateStrategy> update;
  std::shared_ptr<const rest::RESTDeleteStrategy> del;
  std::shared_ptr<const rest::RESTExportStrategy> export_strategy;
  bool return_deleted = false;
  storage::TriggerPublisherFunc trigger;
  std::function<std::pair<uint64_t, rest::Error>(machinery::runtime::Object&, int64_t, bool)> ttl;
  std::shared_ptr<const rest::TableConvertor> table;
  Binding binding;
};

// A config whose three roles are one strategy.
template <class S>
StoreConfig ConfigFor(std::string resource, std::shared_ptr<const S> strategy) {
  StoreConfig c;
  c.resource = std::move(resource);
  c.create = strategy;
  c.update = strategy;
  c.del = strategy;
  return c;
}

// Fills `s` from the config and completes it with the getter's options.
base::Status Complete(Store& s, std::shared_ptr<const generic::RESTOptionsGetter> getter, const StoreConfig& cfg);

// A field-by-field copy of a completed store with another update strategy.
std::shared_ptr<Store> CopyWithUpdateStrategy(const Store& s, std::shared_ptr<const rest::RESTUpdateStrategy> update);

// The main storage of a resource: the store itself, with its short names and
// categories.
class REST : public Store, public rest::ShortNamesProvider, public rest::CategoriesProvider {
 public:
  REST(std::vector<std::string> short_names = {}, std::vector<std::string> categories = {})
      : short_names_(std::move(short_names)), categories_(std::move(categories)) {}
  std::vector<std::string> ShortNames() const override { return short_names_; }
  std::vector<std::string> Categories() const override { return categories_; }

 private:
  std::vector<std::string> short_names_;
  std::vector<std::string> categories_;
};

// Builds and completes a REST; a completion failure is returned.
base::Result<std::shared_ptr<REST>> NewREST(std::shared_ptr<const generic::RESTOptionsGetter> getter,
                                            const StoreConfig& cfg, std::vector<std::string> short_names = {},
                                            std::vector<std::string> categories = {});

// A path that only replaces (a "finalize" or approval path): update only.
class UpdateREST : public rest::Updater {
 public:
  explicit UpdateREST(std::shared_ptr<const Store> store) : store_(std::move(store)) {}
  ObjectPtr New() const override { return store_->New(); }
  rest::UpdateResult Update(const Context& ctx, const std::string& name,
                            const rest::UpdatedObjectInfo& info) const override {
    return store_->Update(ctx, name, info);
  }
  void UpdateAsync(const Context& ctx, const std::string& name, std::shared_ptr<const rest::UpdatedObjectInfo> info,
                   std::shared_ptr<base::Executor> then, rest::UpdatedFunc done) const override {
    store_->UpdateAsync(ctx, name, std::move(info), std::move(then), std::move(done));
  }
  const Store& store() const { return *store_; }

 protected:
  std::shared_ptr<const Store> store_;
};

// The "status" path: get and update only.
class StatusREST : public UpdateREST, public rest::Getter {
 public:
  using UpdateREST::UpdateREST;
  ObjectResult Get(const Context& ctx, const std::string& name, const rest::metav1::GetOptions& options) const override {
    return store_->Get(ctx, name, options);
  }
};

}  // namespace unicorv::server::registry::corestore
