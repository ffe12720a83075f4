// The backend factory: one storage (and the function that releases it) per
// backend configuration.
#pragma once

#include <memory>

#include "base/status.h"
#include "server/storage/interfaces.h"
#include "server/storage/storagebackend/config.h"

namespace unicorv::server::storage::storagebackend {

struct Backend {
  std::shared_ptr<storage::Interface> Storage;
  DestroyFunc Destroy;
};

// By Type: "hoard2" the version-2 helper, "" and "hoard3" the version-3 store
// (with a compactor for its endpoints), anything else "unknown storage type:
// <type>". On failure nothing is left running.
base::Result<Backend> Create(const Config& c);

}  // namespace unicorv::server::storage::storagebackend
