// A first-in first-out job scheduler: one worker thread runs the jobs one at
// a time in the order they were scheduled.
//
// Thread safety: every operation may be called from any thread, and jobs may
// call Pending, Scheduled, Finished and Schedule. Stop and WaitFinish must not
// be called from inside a job.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace unicorv::hoard::pkg::schedule {

// A job receives the scheduler's stop token; it is stop-requested once Stop
// has begun, and jobs are expected to return early then.
using Job = std::function<void(std::stop_token)>;

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual int Finished() = 0;
  virtual int Pending() = 0;
  // Scheduling after Stop is a programming error and ends the process.
  virtual void Schedule(Job job) = 0;
  virtual int Scheduled() = 0;
  // Cancels the token, runs every job still queued and waits for the worker.
  virtual void Stop() = 0;
  // Blocks until at least n jobs have finished and the queue is empty.
  virtual void WaitFinish(int n) = 0;
};

std::unique_ptr<Scheduler> NewFIFOScheduler();

}  // namespace unicorv::hoard::pkg::schedule
