// The group kinds' storage recipe (server/registry/groupkind/storage.h)
// bound to the core API server's scheme and watch-cache sizes.
#pragma once

#include <memory>
#include <utility>

#include "pkg/registry/core/corestore/store.h"
#include "server/registry/groupkind/storage.h"

namespace unicorv::pkg::registry::groupkind {

namespace recipe = ::unicorv::server::registry::groupkind;
namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace rest = ::unicorv::server::registry::rest;
using recipe::Getter;
using recipe::Kind;
using recipe::KindOf;
using recipe::REST;
using recipe::StatusREST;
using recipe::WithStatus;

// Forwards to the recipe function of the same name with corestore::Core() as the last argument, so
// a kind's storage names just its object type T, its list type L and its own settings.
template <class T, class L>
base::Result<std::shared_ptr<REST>> NewREST(Getter getter, const Kind& k) {
  return recipe::NewREST<T, L>(std::move(getter), k, corestore::Core());
}

// `status` is the update strategy of the status endpoint, while the main one travels inside `k`. A
// failure arrives in the Result, so test ok() before reaching for either store.
template <class T, class L>
base::Result<WithStatus> NewWithStatus(Getter getter, const Kind& k,
                                       std::shared_ptr<const rest::RESTUpdateStrategy> status) {
  return recipe::NewWithStatus<T, L>(std::move(getter), k, std::move(status), corestore::Core());
}

}  // namespace unicorv::pkg::registry::groupkind
