// A first-in first-out job scheduler: the jobs run one at a time in the order
// they were scheduled, on a thread of a pool the schedulers share, held only
// while the scheduler has jobs.
//
// A scheduler is a base::Service and comes started. Stopping closes its gate
// (Schedule answers Cancelled from then on), fires the token every job gets,
// runs every job still queued and ends the worker; Wait(deadline) tells
// when that is done.
//
// Thread safety: every operation may be called from any thread, and jobs may
// call Pending, Scheduled, Finished and Schedule. Stop, Wait and WaitFinish
// must not be called from inside a job.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "base/service.h"
#include "base/worker_pool.h"
#include "base/status.h"

namespace unicorv::hoard::pkg::schedule {

// A job receives the scheduler's stop token; it is stop-requested once the
// stop has begun, and jobs are expected to return early then.
using Job = std::function<void(std::stop_token)>;

// Schedule's answer once the scheduler is stopping.
inline constexpr base::ErrorKind kErrStopping{base::Code::kCancelled, "schedule: scheduler is stopping"};

class Scheduler : public base::Service {
 public:
  virtual int Finished() = 0;
  virtual int Pending() = 0;
  // Queues the job; kErrStopping (and the job dropped) once stopping.
  virtual base::Status Schedule(Job job) = 0;
  virtual int Scheduled() = 0;
  // Blocks until at least n jobs have finished and the queue is empty.
  virtual void WaitFinish(int n) = 0;
};

// A started scheduler.
std::unique_ptr<Scheduler> NewFIFOScheduler();

// The threads the schedulers' jobs run on: none kept, more while several
// schedulers have jobs at once, up to SchedulerPoolBudget (drains past it
// queue; one the pool's full queue refuses runs on a thread of its own),
// each extra one ending after 10 s idle. A job
// that waits on another stage (the log's write before an apply, a peer)
// holds a base::WorkerPool::Blocking meanwhile.
base::WorkerPool& SchedulerPool();
// One thread per usable core, six at least: one member's stages (its
// applier, answer workers and key-value store) each get one.
size_t SchedulerPoolBudget();

}  // namespace unicorv::hoard::pkg::schedule
