// The contract of everything that runs in the background: a server, a loop,
// a component. Start() brings it up, RequestStop() asks it to end and returns
// at once, Wait(deadline) waits for the end. All three are idempotent and may
// be called from any thread, in any order and any number of times.
//
// Stopping closes the service's gate first, so no new work gets in; the
// service's stop token fires; the work already inside drains; then the
// service's own teardown (OnStop) runs on a thread of the service's, and
// Wait answers its Status. A stop requested while Start runs takes effect
// once the start has finished; one requested before Start makes Start fail.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/status.h"

namespace unicorv::base {

// Admission of work into a service that may be stopping. Enter() fails once
// the gate is closed; closing never waits, WaitDrained does.
//
// Thread safety: every operation may be called from any thread.
class Gate {
 public:
  using Clock = std::chrono::steady_clock;

  // Holds one place inside the gate; leaves when destroyed. Empty (false)
  // when the gate was closed.
  class [[nodiscard]] Pass {
   public:
    Pass() = default;
    Pass(Pass&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Pass& operator=(Pass&& o) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class Gate;
    explicit Pass(Gate* g) : gate_(g) {}
    Gate* gate_ = nullptr;
  };

  Pass Enter();
  // The unscoped form: every true answer needs one Leave().
  bool TryEnter();
  void Leave();
  void Close();
  bool Closed() const;
  size_t Inside() const;
  // Waits until the gate is closed and empty, or the deadline passes; true
  // when drained.
  bool WaitDrained(Clock::time_point deadline) const;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  size_t inside_ GUARDED_BY(mu_) = 0;
};

class Service {
 public:
  using Clock = std::chrono::steady_clock;

  Service() = default;
  // A derived class stops the service in its own destructor (StopAndJoin),
  // while its members still exist; destroying a running one is a bug and
  // ends the process.
  virtual ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Runs OnStart once; every later call answers the first one's Status (a
  // concurrent one waits for it). Fails with Cancelled when a stop was
  // requested before or during the start. A failed start is torn down like
  // a stop (OnStop runs), so Wait still tells when it is gone.
  Status Start();
  // Closes the gate, fires the stop token and starts the teardown; returns
  // at once.
  void RequestStop();
  // Waits until the service has stopped: OK, or OnStop's error, or
  // DeadlineExceeded when it has not stopped by `deadline`. Without a stop
  // request it waits for someone else's. Must not be called from OnStop.
  Status Wait(Clock::time_point deadline);
  Status Wait(Clock::duration timeout) { return Wait(Clock::now() + timeout); }
  // RequestStop(), then Wait(deadline).
  Status Stop(Clock::time_point deadline = Clock::time_point::max());

  bool StopRequested() const;
  bool Stopped() const;
  // Work of the service enters here; refused once stopping.
  Gate& gate() { return gate_; }
  // Fires when the stop is requested.
  std::stop_token StopToken() const { return stop_.get_token(); }

 protected:
  // Brings the service up. Long work belongs on threads the service owns.
  virtual Status OnStart() = 0;
  // Runs once, on the thread that first requests the stop (after Start has
  // returned, when a start was running): wake what must end. Must not block.
  virtual void OnStopRequested() {}
  // The teardown, once the gate has drained; on the service's own thread,
  // once. Also runs after a failed OnStart, so it must cope with a partial
  // start.
  virtual Status OnStop() = 0;
  // Stops, waits without limit and joins the teardown thread; for derived
  // destructors.
  void StopAndJoin();

 private:
  enum class State { kNew, kStarting, kRunning, kStopping, kStopped };
  // state_ is kRunning.
  void BeginTeardownLocked() REQUIRES(mu_);
  void Teardown();

  mutable Mutex mu_;
  CondVar cv_;
  State state_ GUARDED_BY(mu_) = State::kNew;
  bool stop_requested_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;  // OnStart ran
  Status start_status_ GUARDED_BY(mu_);
  Status stop_status_ GUARDED_BY(mu_);
  std::stop_source stop_;
  Gate gate_;
  std::thread teardown_ GUARDED_BY(mu_);
};

}  // namespace unicorv::base
