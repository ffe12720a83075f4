// The version-2 backend of the factory: the version-2 helper over the
// store's v2 keys API.
#pragma once

#include "base/status.h"
#include "server/storage/storagebackend/config.h"
#include "server/storage/storagebackend/factory.h"

namespace unicorv::server::storage::storagebackend {

base::Result<Backend> NewHoard2Storage(const Config& c);

}  // namespace unicorv::server::storage::storagebackend
