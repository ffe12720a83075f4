// The limitranges storage.
#pragma once

#include <memory>

#include "pkg/registry/core/corestore/store.h"

namespace unicorv::pkg::registry::core::limitrange::storage {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
using REST = corestore::REST;
using StatusREST = corestore::StatusREST;

base::Result<std::shared_ptr<REST>> NewREST(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter);

}  // namespace unicorv::pkg::registry::core::limitrange::storage
