// The service store and its "status" copy. The path "services" itself is
// served by the service REST in front of this store, which allocates
// addresses and node ports.
#pragma once

#include <memory>

#include "pkg/registry/core/corestore/store.h"

namespace unicorv::pkg::registry::core::service::storage {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
using REST = corestore::REST;
using StatusREST = corestore::StatusREST;

struct ServiceStorage {
  std::shared_ptr<REST> Service;
  std::shared_ptr<StatusREST> Status;
};

base::Result<ServiceStorage> NewREST(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter);

}  // namespace unicorv::pkg::registry::core::service::storage
