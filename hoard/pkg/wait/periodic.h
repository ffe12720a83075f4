// The store's loops: base::Periodic on the store's own pool unless the
// options name another (the store may use nothing above base).
//
// Thread safety: that of base::Periodic.
#pragma once

#include <cstddef>

#include "base/periodic.h"
#include "base/worker_pool.h"

namespace unicorv::hoard::pkg::wait {

class Periodic : public base::Periodic {
 public:
  // A null Options::pool is PeriodicPool().
  Periodic(Run f, Options o);
};

// The store's runs share these threads: none kept, more while runs overlap,
// up to PeriodicPoolBudget (runs past it queue and start no thread), each
// extra one ending after 10 s idle.
base::WorkerPool& PeriodicPool();
// From now on PeriodicPool is `pool` (a process that already keeps a pool of
// loop threads awake shares it rather than keep a second); a forked child
// goes back to a pool of its own. Before any loop starts.
void UsePeriodicPool(base::WorkerPool& pool);
// Two: the store's loops are short passes; one that waits on a peer (the
// version check) leaves the other to the rest. Ticks as frequent as the
// ended-call poll's, while calls run, keep a thread awake, so a larger
// budget would keep more of them for the occasional overlap.
size_t PeriodicPoolBudget();

}  // namespace unicorv::hoard::pkg::wait
