// The storage decorator that puts a watch cache in front of the backend, so
// that a resource's watches cost one store watch and versioned reads are
// served from memory.
#pragma once

#include "server/registry/generic/options.h"

namespace unicorv::server::registry::generic::registry {

// A decorator whose cache holds `default_capacity` events unless the store
// asks for its own size. A size below 1 is refused with an error that names
// the resource; the destroy function stops the cache before the backend.
StorageDecorator StorageWithCacher(int default_capacity);

}  // namespace unicorv::server::registry::generic::registry
