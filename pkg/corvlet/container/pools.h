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

#include "base/shares.h"
#include "base/worker_pool.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet::container {

// Pod kills, their containers' kills and cgroup removals: KillPoolBudget.
base::WorkerPool& KillPool();
// Two per usable core, eight at least: a pod's kill and its containers'.
size_t KillPoolBudget();
// One per usable core, eight at least: four namespaces at their share
// leave a fifth its place.
base::WorkerPool& HookPool();
size_t HookPoolBudget();

// Whose share a pod's work takes where the node agent shares a pool out:
// its namespace's; the cluster's system namespace and the node's static
// pods (any source but the API server) use the reserve.
base::ShareOwner PodShareOwner(const ::unicorv::pkg::api::v1::Pod& pod);

// The hook pool's threads shared out by whom a hook is for: an eighth of
// them a namespace, a quarter kept for the cluster's own pods, the small
// room of base::ShareBounds::Fair. Submits `fn` with one of `owner`'s
// places, given back once it ran; false, `fn` not taken, when the owner
// has no room there or the queue is full: the caller then runs it on its
// own thread, within the hook's own limit. So hooks that hang in a few
// namespaces never make another pod's hook wait behind theirs.
bool SubmitHook(const base::ShareOwner& owner, std::function<void()> fn);
base::ShareBounds HookShareBounds();

// Runs every job and returns once all have ended: each on `pool` if one of
// its threads takes it first, else on this thread once it is done with the
// others, so a caller on `pool` itself never waits on a job queued behind
// it. The jobs may use what the caller holds, and what they share needs a
// lock of its own.
void RunAll(base::WorkerPool& pool, std::vector<std::function<void()>> jobs);

}  // namespace unicorv::pkg::corvlet::container
