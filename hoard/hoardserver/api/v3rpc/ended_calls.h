// The poll for tracked calls that gRPC ended (StreamRegistry::PollEnded): a
// loop on the store's shared threads that looks every period while calls
// are tracked and rests while none is, as in an idle store; the first call
// tracked after none wakes it. A call served on a thread of its own learns
// of its end (client gone, deadline, broken connection) only by looking.
//
// Thread safety: Start and Stop from one thread; calls may be tracked and
// untracked on any thread meanwhile, and before and after.
#pragma once

#include <atomic>
#include <memory>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/worker_pool.h"
#include "hoard/hoardserver/api/v3rpc/call.h"
#include "hoard/pkg/wait/periodic.h"

namespace unicorv::hoard::hoardserver::api::v3rpc {

class EndedCallPoll {
 public:
  // REQUIRES: reg (and the clock and pool) outlive this object, which is
  // the registry's only OnFirstTracked hook. Null clock: the real one; null
  // pool: the store's.
  EndedCallPoll(StreamRegistry* reg, base::clock::Duration period, base::clock::Clock* clock = nullptr,
                base::WorkerPool* pool = nullptr);
  ~EndedCallPoll();  // Stop
  EndedCallPoll(const EndedCallPoll&) = delete;
  EndedCallPoll& operator=(const EndedCallPoll&) = delete;

  void Start();
  // Once it returns no pass runs; one under way is waited for.
  void Stop();

 private:
  void WakeIfResting();
  base::clock::Duration NextPause();

  StreamRegistry* const reg_;
  const base::clock::Duration period_;
  base::clock::Clock* const clock_;
  base::WorkerPool* const pool_;
  base::Mutex mu_;
  std::unique_ptr<pkg::wait::Periodic> loop_ GUARDED_BY(mu_);
  // No pass is ahead: only then does a call tracked after none wake the
  // loop (a pass already due comes anyway, and calls that come and go one
  // at a time would each add one).
  std::atomic<bool> rests_{false};
};

}  // namespace unicorv::hoard::hoardserver::api::v3rpc
