// The secrets storage.
#pragma once

#include <memory>

#include "pkg/registry/core/corestore/store.h"

namespace unicorv::pkg::registry::core::secret::storage {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
using REST = corestore::REST;

// Takes shared ownership of `getter`. The result holds either the storage or an error status, so
// check ok() before dereferencing it.
base::Result<std::shared_ptr<REST>> NewREST(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter);

}  // namespace unicorv::pkg::registry::core::secret::storage
