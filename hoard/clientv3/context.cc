#include "hoard/clientv3/context.h"

#include <map>
#include <thread>

#include "base/clock/clock.h"
#include "base/mutex.h"

namespace unicorv::hoard::clientv3 {

struct Context::State : std::enable_shared_from_this<State> {
  base::Mutex mu;
  base::CondVar cv;
  base::Status err GUARDED_BY(mu);
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  // Set while End runs the callbacks, so that removing one from another
  // thread waits until they have finished (its owner may be about to go
  // away); a callback may remove callbacks itself without waiting.
  bool running GUARDED_BY(mu) = false;
  std::thread::id runner GUARDED_BY(mu);
  std::unique_ptr<Callback> parent_link;
  // The deadline's timer on the process clock; stopped when the context
  // goes away or is cancelled first.
  std::shared_ptr<base::clock::Timer> timer;

  ~State() {
    if (timer) timer->Stop();
  }

  void End(base::Status why) {
    std::map<uint64_t, std::function<void()>> run;
    {
      base::MutexLock lock(mu);
      if (!err.ok()) return;
      err = std::move(why);
      run.swap(callbacks);
      running = true;
      runner = std::this_thread::get_id();
      cv.NotifyAll();
    }
    for (auto& [id, f] : run) f();
    base::MutexLock lock(mu);
    running = false;
    cv.NotifyAll();
  }
  base::Status ErrNow() {
    base::MutexLock lock(mu);
    return err;
  }
};

namespace {
// Every context that ends so ends with the same status: one made once (a
// status is shared, never changed), not one per call that ends.
base::Status Canceled() {
  static const auto* canceled = new base::Status(base::Cancelled("context canceled"));
  return *canceled;
}
base::Status Expired() {
  static const auto* expired = new base::Status(base::DeadlineExceeded("context deadline exceeded"));
  return *expired;
}
}  // namespace

Context::Context() : s_(std::make_shared<State>()) {}

Context Context::Background() { return Context(); }

std::pair<Context, std::function<void()>> Context::Cancellable() {
  auto s = std::make_shared<State>();
  std::weak_ptr<State> weak = s;
  return {Context(std::move(s)), [weak] {
            if (auto c = weak.lock()) c->End(Canceled());
          }};
}

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->deadline = parent.Deadline();
  std::weak_ptr<State> weak = s;
  s->parent_link = parent.OnDone([weak, ps = std::weak_ptr<State>(parent.s_)] {
    auto child = weak.lock();
    auto p = ps.lock();
    if (child) child->End(p ? p->ErrNow() : Canceled());
  });
  return {Context(s), [weak] {
            if (auto c = weak.lock()) c->End(Canceled());
          }};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent,
                                                               Clock::duration timeout) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& clock = base::clock::RealClock::Get();
  auto at = clock.SteadyNow() + timeout;
  auto& s = *ctx.s_;
  if (!s.deadline || at < *s.deadline) s.deadline = at;
  std::weak_ptr<State> weak = ctx.s_;
  // Holding only a weak reference: the timer never owns the state's life.
  s.timer = clock.AfterFunc(std::chrono::duration_cast<base::clock::Duration>(timeout), [weak] {
    if (auto c = weak.lock()) c->End(Expired());
  });
  auto stop_and_cancel = [weak, cancel = cancel, t = s.timer] {
    cancel();
    t->Stop();
  };
  return {ctx, stop_and_cancel};
}

base::Status Context::Err() const { return s_->ErrNow(); }

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

bool Context::WaitFor(Clock::duration d) const {
  base::MutexLock lock(s_->mu);
  return s_->cv.WaitFor(lock, d, [&]() REQUIRES(s_->mu) { return !s_->err.ok(); });
}

void Context::Wait() const {
  base::MutexLock lock(s_->mu);
  s_->cv.Wait(lock, [&]() REQUIRES(s_->mu) { return !s_->err.ok(); });
}

std::unique_ptr<Context::Callback> Context::OnDone(std::function<void()> f) const {
  uint64_t id;
  {
    base::MutexLock lock(s_->mu);
    if (s_->err.ok()) {
      id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(f));
      return std::make_unique<Callback>(s_, id);
    }
  }
  f();
  return std::make_unique<Callback>(std::weak_ptr<State>(), 0);
}

Context::Callback::~Callback() {
  if (auto s = s_.lock()) {
    base::MutexLock lock(s->mu);
    s->callbacks.erase(id_);
    if (s->runner != std::this_thread::get_id()) {
      s->cv.Wait(lock, [&]() REQUIRES(s->mu) { return !s->running; });
    }
  }
}

}  // namespace unicorv::hoard::clientv3
