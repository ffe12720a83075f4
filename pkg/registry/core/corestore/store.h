// The registry store recipe (server/registry/corestore/store.h) bound to
// the core API server: the core scheme copies the objects and the
// watch-cache sizes come from the server's settings (pkg/registry/cachesize).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/registry/corestore/store.h"

namespace unicorv::pkg::registry::core::corestore {

namespace recipe = ::unicorv::server::registry::corestore;
namespace rest = ::unicorv::server::registry::rest;
namespace generic = ::unicorv::server::registry::generic;
namespace storage = ::unicorv::server::storage;
using recipe::ConfigFor;
using recipe::CopyWithUpdateStrategy;
using recipe::REST;
using recipe::StatusREST;
using recipe::Store;
using recipe::StoreConfig;
using recipe::UpdateREST;
using rest::Context;
using rest::ObjectPtr;
using rest::ObjectResult;

// The core scheme and the core watch-cache sizes.
recipe::Binding Core();

// recipe::Complete and recipe::NewREST with the config bound to Core().
base::Status Complete(Store& s, std::shared_ptr<const generic::RESTOptionsGetter> getter, const StoreConfig& cfg);
base::Result<std::shared_ptr<REST>> NewREST(std::shared_ptr<const generic::RESTOptionsGetter> getter,
                                            const StoreConfig& cfg, std::vector<std::string> short_names = {},
                                            std::vector<std::string> categories = {});

}  // namespace unicorv::pkg::registry::core::corestore
