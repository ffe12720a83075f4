/*
 * Admits work through a counted gate and drives a service through one start and one stop. The
 * service's mutex guards its state, and its hooks run with that mutex released. RequestStop closes
 * the gate; a teardown thread then waits for the count to reach zero, runs OnStop and publishes
 * the status that Wait returns. If a stop arrives while OnStart runs, Start itself carries it on.
 */
#include "base/service.h"

#include "base/log.h"

namespace unicorv::base {

namespace {

// A wait until the far end of time would overflow the clock conversion of
// a timed wait: it is an untimed one.
template <typename Pred>
bool WaitUntil(CondVar& cv, MutexLock& l, Gate::Clock::time_point deadline, Pred pred) {
  if (deadline == Gate::Clock::time_point::max()) {
    cv.Wait(l, pred);
    return true;
  }
  return cv.WaitUntil(l, deadline, pred);
}

}  // namespace

Gate::Pass& Gate::Pass::operator=(Pass&& o) noexcept {
  // Without this check a self-move would leave the gate yet keep the pointer, so the destructor
  // would leave a second time.
  if (this != &o) {
    if (gate_) gate_->Leave();
    gate_ = std::exchange(o.gate_, nullptr);
  }
  return *this;
}

Gate::Pass::~Pass() {
  if (gate_) gate_->Leave();
}

Gate::Pass Gate::Enter() { return TryEnter() ? Pass(this) : Pass(); }

bool Gate::TryEnter() {
  MutexLock l(mu_);
  if (closed_) return false;
  ++inside_;
  return true;
}

void Gate::Leave() {
  MutexLock l(mu_);
  if (inside_ == 0) LogFatal("gate: Leave without Enter");
  // Leaving an open gate wakes nobody, since a drained gate must be closed as well as empty.
  if (--inside_ == 0 && closed_) cv_.NotifyAll();
}

void Gate::Close() {
  MutexLock l(mu_);
  closed_ = true;
  // With nobody inside, no later Leave would wake the drain waiters.
  if (inside_ == 0) cv_.NotifyAll();
}

bool Gate::Closed() const {
  MutexLock l(mu_);
  return closed_;
}

size_t Gate::Inside() const {
  MutexLock l(mu_);
  return inside_;
}

bool Gate::WaitDrained(Clock::time_point deadline) const {
  MutexLock l(mu_);
  return WaitUntil(cv_, l, deadline, [this]() REQUIRES(mu_) { return closed_ && inside_ == 0; });
}

Service::~Service() {
  std::thread t;
  {
    MutexLock l(mu_);
    if (state_ != State::kNew && state_ != State::kStopped) {
      LogFatal("service destroyed while running: its owner's destructor must stop it first");
    }
    t = std::move(teardown_);
  }
  if (t.joinable()) t.join();
}

Status Service::Start() {
  MutexLock l(mu_);
  if (state_ != State::kNew) {
    cv_.Wait(l, [this]() REQUIRES(mu_) { return state_ != State::kStarting; });
    // Only a stop taken in kNew leaves kStarting behind with started_ still false.
    if (!started_) return Cancelled("service stopped before it started");
    return start_status_;
  }
  state_ = State::kStarting;
  l.Unlock();
  Status st = OnStart();
  l.Lock();
  started_ = true;
  state_ = State::kRunning;
  // Read under the same lock that sets kRunning, so exactly one side begins the teardown: Start if
  // the stop is already recorded, otherwise RequestStop.
  bool stop_now = stop_requested_;
  // An error from OnStart is kept in preference to Cancelled.
  if (st.ok() && stop_requested_) st = Cancelled("service stopped while starting");
  start_status_ = st;
  cv_.NotifyAll();
  if (!stop_now && !st.ok()) {
    // A failed start ends like a stop, so the partial start is torn down.
    l.Unlock();
    RequestStop();
    return st;
  }
  if (stop_now) {
    // The stop came during the start: its hook waited for the start to end.
    l.Unlock();
    OnStopRequested();
    l.Lock();
    BeginTeardownLocked();
  }
  return st;
}

void Service::RequestStop() {
  // Only the first request goes on; the stop callbacks run here.
  if (!stop_.request_stop()) return;
  MutexLock l(mu_);
  stop_requested_ = true;
  gate_.Close();
  switch (state_) {
    case State::kNew:
      // Nothing was started, so the state skips kStopping and neither hook runs.
      state_ = State::kStopped;
      cv_.NotifyAll();
      return;
    case State::kStarting:
      return;  // Start goes on with the stop once OnStart returns
    case State::kRunning:
      // The state stays kRunning during the hook, so OnStop cannot begin until the hook has
      // returned.
      l.Unlock();
      OnStopRequested();
      l.Lock();
      BeginTeardownLocked();
      return;
    case State::kStopping:
    case State::kStopped:
      return;
  }
}

void Service::BeginTeardownLocked() {
  state_ = State::kStopping;
  // Assigned under mu_, which Teardown needs to publish kStopped, so whoever sees kStopped after a
  // teardown also finds the thread here.
  teardown_ = std::thread([this] { Teardown(); });
}

void Service::Teardown() {
  gate_.WaitDrained(Clock::time_point::max());
  Status st = OnStop();
  MutexLock l(mu_);
  stop_status_ = std::move(st);
  state_ = State::kStopped;
  cv_.NotifyAll();
}

Status Service::Wait(Clock::time_point deadline) {
  MutexLock l(mu_);
  if (!WaitUntil(cv_, l, deadline, [this]() REQUIRES(mu_) { return state_ == State::kStopped; })) {
    return DeadlineExceeded("service did not stop in time");
  }
  return stop_status_;
}

Status Service::Stop(Clock::time_point deadline) {
  RequestStop();
  return Wait(deadline);
}

bool Service::StopRequested() const { return stop_.stop_requested(); }

bool Service::Stopped() const {
  MutexLock l(mu_);
  return state_ == State::kStopped;
}

void Service::StopAndJoin() {
  (void)Stop();
  std::thread t;
  {
    MutexLock l(mu_);
    t = std::move(teardown_);
  }
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  // Reached only on the teardown thread, which cannot join itself; destroying a joinable
  // std::thread would terminate the process.
  if (t.joinable()) t.detach();
}

}  // namespace unicorv::base
