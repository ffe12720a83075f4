// The storage recipe of a group kind: the main store with its short names
// and categories, and the status copy where the kind has one, bound to the
// server it serves in.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "machinery/runtime/object.h"
#include "server/registry/corestore/store.h"

namespace unicorv::server::registry::groupkind {

namespace corestore = ::unicorv::server::registry::corestore;
namespace rest = ::unicorv::server::registry::rest;
using REST = corestore::REST;
using StatusREST = corestore::StatusREST;
using Getter = std::shared_ptr<const corestore::generic::RESTOptionsGetter>;

// Plain data that NewREST copies into a store configuration. It is passed by const reference and
// left unchanged, so one Kind can build several storages.
struct Kind {
  std::string group;
  std::string resource;
  std::shared_ptr<const rest::RESTCreateStrategy> create;
  std::shared_ptr<const rest::RESTUpdateStrategy> update;
  std::shared_ptr<const rest::RESTDeleteStrategy> del;
  ::unicorv::server::storage::AttrFunc attrs;
  std::vector<std::string> short_names;
  std::vector<std::string> categories;
  bool return_deleted = false;
  std::shared_ptr<const rest::TableConvertor> table;  // null: name and age
};

// The caller names the object and list types, while the strategy type is deduced. That type must
// implement the create, update and delete strategies, as the one pointer is stored in all three
// places.
template <class T, class L, class S>
Kind KindOf(std::string group, std::string resource, std::shared_ptr<const S> strategy,
            ::unicorv::server::storage::AttrFunc attrs) {
  // The values go in by position, so a field added to or moved within Kind must be matched here.
  // Short names, categories and table start empty, for the caller to set afterwards.
  return Kind{std::move(group), std::move(resource), strategy, strategy, strategy, std::move(attrs), {}, {}, false, {}};
}

// Turns the recipe into a storage. The object and list types matter only in the two constructors
// below; the rest comes from the Kind and the binding.
template <class T, class L>
base::Result<std::shared_ptr<REST>> NewREST(Getter getter, const Kind& k, corestore::Binding binding) {
  corestore::StoreConfig cfg;
  cfg.resource = k.resource;
  cfg.group = k.group;
  cfg.create = k.create;
  cfg.update = k.update;
  cfg.del = k.del;
  cfg.attrs = k.attrs;
  cfg.return_deleted = k.return_deleted;
  cfg.table = k.table;
  cfg.new_func = [] { return machinery::runtime::MakeObject(T{}); };
  cfg.new_list_func = [] { return machinery::runtime::MakeObject(L{}); };
  cfg.binding = std::move(binding);
  return corestore::NewREST(std::move(getter), cfg, k.short_names, k.categories);
}

// The main storage and its status path.
struct WithStatus {
  std::shared_ptr<REST> main;
  std::shared_ptr<StatusREST> status;
};

// Builds the main storage first and derives the status path from its store, with `status` as the
// update strategy in place of the Kind's own. If the main storage fails, its error is returned and
// no status path is made.
template <class T, class L>
base::Result<WithStatus> NewWithStatus(Getter getter, const Kind& k,
                                       std::shared_ptr<const rest::RESTUpdateStrategy> status,
                                       corestore::Binding binding) {
  auto main = NewREST<T, L>(std::move(getter), k, std::move(binding));
  if (!main.ok()) return main.status();
  return WithStatus{*main, std::make_shared<StatusREST>(corestore::CopyWithUpdateStrategy(**main, std::move(status)))};
}

}  // namespace unicorv::server::registry::groupkind
