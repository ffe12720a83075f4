// The threads the container runtimes kill containers and run lifecycle hooks
// on: none kept, up to one per usable core (four at least) each; work past
// them queues and starts no thread. Two pools, as a kill waits for its
// container's hooks. Kept for the process: a hook may still end while
// statics go.
#pragma once

#include <functional>
#include <vector>

#include "base/worker_pool.h"

namespace unicorv::pkg::corvlet::container {

base::WorkerPool& KillPool();
base::WorkerPool& HookPool();

// Runs every job on `pool` (on this thread when the pool's queue is full)
// and returns once all have ended: they may use what the caller holds, and
// what they share needs a lock of its own.
void RunAll(base::WorkerPool& pool, std::vector<std::function<void()>> jobs);

}  // namespace unicorv::pkg::corvlet::container
