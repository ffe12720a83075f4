#include "server/endpoints/request/thread_watch.h"

#include <algorithm>
#include <vector>

namespace unicorv::server::endpoints::request {

base::WorkerPool& DeadlinePool() {
  static base::ProcessPool pool({.name = "deadlines", .max_threads = 16, .max_queue = 1 << 16});
  return pool.Get();
}

namespace {

base::Mutex& FreeMu() {
  static auto* mu = new base::Mutex();
  return *mu;
}

std::vector<ThreadWatch*>& Free() {
  static auto* free = new std::vector<ThreadWatch*>();
  return *free;
}

}  // namespace

struct ThreadWatch::Holder {
  ThreadWatch* w = Take();
  ~Holder() { Give(w); }
};

ThreadWatch* ThreadWatch::Take() {
  base::MutexLock lock(FreeMu());
  if (Free().empty()) return new ThreadWatch();  // kept for the process's life
  ThreadWatch* w = Free().back();
  Free().pop_back();
  return w;
}

void ThreadWatch::Give(ThreadWatch* w) {
  base::MutexLock lock(FreeMu());
  Free().push_back(w);
}

ThreadWatch* ThreadWatch::Mine(Use use) {
  thread_local Holder request, write;
  ThreadWatch* w = use == Use::kWrite ? write.w : request.w;
  return w->busy_ ? nullptr : w;
}

void ThreadWatch::Begin(CancelFunc expire, base::clock::SteadyTime due) {
  busy_ = true;
  uint64_t gen;
  {
    base::MutexLock lock(mu_);
    current_ = std::move(expire);
    has_current_ = true;
    due_ = due;
    if (timer_at_ && *timer_at_ <= due) return;
    timer_at_ = due;
    gen = ++gen_;
  }
  Arm(gen, due);
}

void ThreadWatch::End() {
  CancelFunc done;
  {
    base::MutexLock lock(mu_);
    has_current_ = false;
    done = std::move(current_);
    current_ = {};
  }
  busy_ = false;
}

void ThreadWatch::Arm(uint64_t gen, base::clock::SteadyTime due) {
  base::clock::Clock& clock = base::clock::RealClock::Get();
  base::MutexLock arm(arm_mu_);
  {
    base::MutexLock lock(mu_);
    if (gen != gen_) return;  // a later arming is on its way
  }
  timer_ = clock.AfterFunc(std::max(due - clock.SteadyNow(), base::clock::SteadyTime::duration(1)),
                           [this, gen] { Fired(gen); });
}

void ThreadWatch::Fired(uint64_t gen) {
  CancelFunc expire;
  bool again = false;
  uint64_t next_gen = 0;
  base::clock::SteadyTime next{};
  {
    base::MutexLock lock(mu_);
    if (gen == gen_) timer_at_.reset();
    if (!has_current_) return;
    if (due_ <= base::clock::RealClock::Get().SteadyNow()) {
      expire = std::move(current_);
      current_ = {};
      has_current_ = false;
    } else if (!timer_at_) {
      timer_at_ = due_;
      next_gen = ++gen_;
      next = due_;
      again = true;
    }
  }
  expire.Expire();
  if (again && !DeadlinePool().TrySubmit([this, next_gen, next] { Arm(next_gen, next); })) {
    // Refused only when thousands time out at once: the next request of
    // this thread arms it.
    base::MutexLock lock(mu_);
    if (gen_ == next_gen) timer_at_.reset();
  }
}

}  // namespace unicorv::server::endpoints::request
