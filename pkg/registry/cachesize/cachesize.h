// The watch-cache sizes of the cluster's resources: how many events each
// resource's watch cache keeps, from the server's memory budget, with
// per-resource overrides ("resource#size"). Process-wide; filled when the
// API server starts (again at each start inside the process).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace unicorv::pkg::registry::cachesize {

// Defaults from the memory budget: n = MB / 60; replicationcontrollers
// max(5n, 100), endpoints max(10n, 1000), nodes max(5n, 1000), pods
// max(50n, 1000), services and apiservices max(5n, 1000). Drops every
// earlier entry.
void InitializeWatchCacheSizes(int64_t target_ram_mb);

// Applies "resource#size" entries (the name lower-cased). A malformed entry
// or size is logged and skipped; a size of 0 or below is refused: the watch
// cache needs room for at least one event, and such an entry would
// otherwise reach the cache or be dropped silently.
base::Status SetWatchCacheSizes(const std::vector<std::string>& sizes);

// The size for a resource ("pods", "replicationcontrollers"), or none.
std::optional<int> WatchCacheSizeFor(const std::string& resource);

}  // namespace unicorv::pkg::registry::cachesize
