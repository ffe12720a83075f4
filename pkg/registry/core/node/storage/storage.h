// The node storage and its "status" copy.
#pragma once

#include <memory>

#include "pkg/registry/core/corestore/store.h"

namespace unicorv::pkg::registry::core::node::storage {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
using REST = corestore::REST;
using StatusREST = corestore::StatusREST;

struct NodeStorage {
  std::shared_ptr<REST> Node;
  std::shared_ptr<StatusREST> Status;
};

// A completion error is returned.
base::Result<NodeStorage> NewStorage(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter);

}  // namespace unicorv::pkg::registry::core::node::storage
