// The runtime cache: the runtime's list of running pods, refreshed when it
// is more than 2 s old.
//
// Thread safety: any number of threads; the mutex is held for a whole
// refresh (the call into the runtime included), so concurrent callers wait
// for one refresh rather than starting several.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/clock/clock.h"
#include "base/status.h"
#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::container {

// GetPods of a Runtime.
using PodsGetter = std::function<base::Result<std::vector<PodPtr>>(bool all)>;

class RuntimeCache {
 public:
  virtual ~RuntimeCache() = default;
  // The running pods; refreshed first when the list is more than 2 s old.
  // A failed refresh returns its error and keeps the old list for later.
  // The list is shared with the cache: callers do not change it.
  virtual base::Result<std::vector<PodPtr>> GetPods() = 0;
  // Refreshes when the list was taken strictly before `min_time`.
  virtual base::Status ForceUpdateIfOlder(Time min_time) = 0;
};

inline constexpr Duration kRuntimeCacheStaleness = std::chrono::seconds(2);

// `clock` (null: the real one) must outlive the cache.
std::unique_ptr<RuntimeCache> NewRuntimeCache(PodsGetter getter, base::clock::PassiveClock* clock = nullptr);

}  // namespace unicorv::pkg::corvlet::container
