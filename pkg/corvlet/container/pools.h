// The threads the container runtimes kill containers and run lifecycle hooks
// on: none kept, up to one per usable core (four at least) each; work past
// them queues and starts no thread. Two pools, as a kill waits for its
// container's hooks. Kept for the process: a hook may still end while
// statics go.
#pragma once

#include "base/worker_pool.h"

namespace unicorv::pkg::corvlet::container {

base::WorkerPool& KillPool();
base::WorkerPool& HookPool();

}  // namespace unicorv::pkg::corvlet::container
