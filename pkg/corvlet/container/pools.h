// The threads the node agent kills pods and containers and runs lifecycle
// hooks on: none kept, each ending after 10 s idle; work past a pool's
// bound queues and starts no thread. Two pools, as a kill waits for its
// container's hooks; a pod's kill and its containers' kills share one, a
// pod's kill taking back the container kills no thread took yet (RunAll).
// Kept for the process: a hook may still end while statics go.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "base/worker_pool.h"

namespace unicorv::pkg::corvlet::container {

// Pod kills, their containers' kills and cgroup removals: KillPoolBudget.
base::WorkerPool& KillPool();
// Two per usable core, eight at least: a pod's kill and its containers'.
size_t KillPoolBudget();
// One per usable core, four at least.
base::WorkerPool& HookPool();

// Runs every job and returns once all have ended: each on `pool` if one of
// its threads takes it first, else on this thread once it is done with the
// others, so a caller on `pool` itself never waits on a job queued behind
// it. The jobs may use what the caller holds, and what they share needs a
// lock of its own.
void RunAll(base::WorkerPool& pool, std::vector<std::function<void()>> jobs);

}  // namespace unicorv::pkg::corvlet::container
