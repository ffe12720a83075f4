// One store client for every backend with the same endpoints and TLS files:
// the API server makes a backend per resource, and a client each would hold
// a connection, its threads and a watch stream per resource. Watches and
// calls of all of them share the one client's connection and stream.
#pragma once

#include <memory>

#include "base/status.h"
#include "hoard/clientv3/client.h"
#include "server/storage/storagebackend/config.h"

namespace unicorv::server::storage::storagebackend {

// The live client for `c`'s endpoints and TLS files, or a new one. It is
// closed when the last holder lets go.
base::Result<std::shared_ptr<::unicorv::hoard::clientv3::Client>> SharedClient(const Config& c);

}  // namespace unicorv::server::storage::storagebackend
