#include "base/service.h"

#include "base/log.h"

namespace unicorv::base {

namespace {

// A wait until the far end of time would overflow the clock conversion of
// a timed wait: it is an untimed one.
template <typename Pred>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& l, Gate::Clock::time_point deadline,
               Pred pred) {
  if (deadline == Gate::Clock::time_point::max()) {
    cv.wait(l, pred);
    return true;
  }
  return cv.wait_until(l, deadline, pred);
}

}  // namespace

Gate::Pass& Gate::Pass::operator=(Pass&& o) noexcept {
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
  std::lock_guard l(mu_);
  if (closed_) return false;
  ++inside_;
  return true;
}

void Gate::Leave() {
  std::lock_guard l(mu_);
  if (inside_ == 0) LogFatal("gate: Leave without Enter");
  if (--inside_ == 0 && closed_) cv_.notify_all();
}

void Gate::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  if (inside_ == 0) cv_.notify_all();
}

bool Gate::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

size_t Gate::Inside() const {
  std::lock_guard l(mu_);
  return inside_;
}

bool Gate::WaitDrained(Clock::time_point deadline) const {
  std::unique_lock l(mu_);
  return WaitUntil(cv_, l, deadline, [this] { return closed_ && inside_ == 0; });
}

Service::~Service() {
  std::thread t;
  {
    std::lock_guard l(mu_);
    if (state_ != State::kNew && state_ != State::kStopped) {
      LogFatal("service destroyed while running: its owner's destructor must stop it first");
    }
    t = std::move(teardown_);
  }
  if (t.joinable()) t.join();
}

Status Service::Start() {
  std::unique_lock l(mu_);
  if (state_ != State::kNew) {
    cv_.wait(l, [this] { return state_ != State::kStarting; });
    if (!started_) return Cancelled("service stopped before it started");
    return start_status_;
  }
  state_ = State::kStarting;
  l.unlock();
  Status st = OnStart();
  l.lock();
  started_ = true;
  state_ = State::kRunning;
  bool stop_now = stop_requested_;
  if (st.ok() && stop_requested_) st = Cancelled("service stopped while starting");
  start_status_ = st;
  cv_.notify_all();
  if (!stop_now && !st.ok()) {
    // A failed start ends like a stop, so the partial start is torn down.
    l.unlock();
    RequestStop();
    return st;
  }
  if (stop_now) {
    // The stop came during the start: its hook waited for the start to end.
    l.unlock();
    OnStopRequested();
    l.lock();
    BeginTeardownLocked();
  }
  return st;
}

void Service::RequestStop() {
  // Only the first request goes on; the stop callbacks run here.
  if (!stop_.request_stop()) return;
  std::unique_lock l(mu_);
  stop_requested_ = true;
  gate_.Close();
  switch (state_) {
    case State::kNew:
      state_ = State::kStopped;
      cv_.notify_all();
      return;
    case State::kStarting:
      return;  // Start goes on with the stop once OnStart returns
    case State::kRunning:
      l.unlock();
      OnStopRequested();
      l.lock();
      BeginTeardownLocked();
      return;
    case State::kStopping:
    case State::kStopped:
      return;
  }
}

void Service::BeginTeardownLocked() {
  state_ = State::kStopping;
  teardown_ = std::thread([this] { Teardown(); });
}

void Service::Teardown() {
  gate_.WaitDrained(Clock::time_point::max());
  Status st = OnStop();
  std::lock_guard l(mu_);
  stop_status_ = std::move(st);
  state_ = State::kStopped;
  cv_.notify_all();
}

Status Service::Wait(Clock::time_point deadline) {
  std::unique_lock l(mu_);
  if (!WaitUntil(cv_, l, deadline, [this] { return state_ == State::kStopped; })) {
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
  std::lock_guard l(mu_);
  return state_ == State::kStopped;
}

void Service::StopAndJoin() {
  (void)Stop();
  std::thread t;
  {
    std::lock_guard l(mu_);
    t = std::move(teardown_);
  }
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  if (t.joinable()) t.detach();
}

}  // namespace unicorv::base
