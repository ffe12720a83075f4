// Workers of work queues on one shared pool: a worker waits for its queue
// without a thread (NotifyWhenReady) and holds a pool thread only while a
// step runs, so an idle worker holds none and a set of workers never has
// more steps under way than its count.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "base/worker_pool.h"
#include "client/util/workqueue/queue.h"

namespace unicorv::client::util::workqueue {

// One kind of worker: `step` handles one item and returns false once `queue`
// has nothing more to give (it shut down).
struct WorkerLoop {
  std::shared_ptr<Interface> queue;
  std::function<bool()> step;
  // The steps work on memory alone (no call, no wait for a peer) and their
  // keys come from delivery turns (an informer's handler): each step runs
  // as a delivery turn, next on the thread of the turn that added its key
  // instead of waking a pool thread for it.
  bool in_delivery_turns = false;
};

// The workers of `loops` (`workers` of each) on the shared pool, from
// construction until each step returns false with its queue shut down.
// Whoever owns the queues shuts them down; the destructor waits like Wait.
class PoolWorkers {
 public:
  PoolWorkers(const std::vector<WorkerLoop>& loops, int workers, std::stop_token stop);
  ~PoolWorkers();
  PoolWorkers(const PoolWorkers&) = delete;
  PoolWorkers& operator=(const PoolWorkers&) = delete;
  // Returns once every worker has ended.
  void Wait();

  class Running;

 private:
  std::shared_ptr<Running> running_;
  // The workers whose steps run in delivery turns: a turn holds no
  // reference of its own, so they live as long as this.
  std::vector<std::shared_ptr<void>> kept_;
};

// The pool the workers' steps run on: no thread kept, more while steps
// are under way (at most 64), each ending after 10 s idle.
base::WorkerPool& WorkerStepPool();

}  // namespace unicorv::client::util::workqueue
