// The resourcequotas storage and its "status" copy.
#pragma once

#include <memory>

#include "pkg/registry/core/corestore/store.h"

namespace unicorv::pkg::registry::core::resourcequota::storage {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
using REST = corestore::REST;
using StatusREST = corestore::StatusREST;

// NewREST fills both pointers together; a default-made Storage holds two nulls.
struct Storage {
  std::shared_ptr<REST> Main;
  std::shared_ptr<StatusREST> Status;
};

// Yields both stores or the error of building the main one, never half a Storage.
base::Result<Storage> NewREST(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter);

}  // namespace unicorv::pkg::registry::core::resourcequota::storage
