// The events storage: straight on the backend, never behind a watch cache,
// every write (re)starting the key's time to live.
#pragma once

#include <cstdint>
#include <memory>

#include "pkg/registry/core/corestore/store.h"

namespace unicorv::pkg::registry::core::event::storage {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
using REST = corestore::REST;

base::Result<std::shared_ptr<REST>> NewREST(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter,
                                            uint64_t ttl_seconds);

}  // namespace unicorv::pkg::registry::core::event::storage
