// The replication controller storage and its "status" copy.
#pragma once

#include <memory>

#include "pkg/registry/core/corestore/store.h"
#include "pkg/registry/core/replicationcontroller/storage/scale.h"

namespace unicorv::pkg::registry::core::replicationcontroller::storage {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
using REST = corestore::REST;
using StatusREST = corestore::StatusREST;

struct ControllerStorage {
  std::shared_ptr<REST> Controller;
  std::shared_ptr<StatusREST> Status;
  std::shared_ptr<ScaleREST> Scale;
};

// The main store and its status copy; a store that cannot be completed is
// the error.
base::Result<std::pair<std::shared_ptr<REST>, std::shared_ptr<StatusREST>>> NewREST(
    std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter);

// NewREST, with the scale over the main store.
base::Result<ControllerStorage> NewStorage(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter);

}  // namespace unicorv::pkg::registry::core::replicationcontroller::storage
