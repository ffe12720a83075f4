/*
 * Lends each thread two watches from a process-wide free list and takes them back when the thread
 * ends. Begin and End bracket one request on the owning thread, while Fired may come from another;
 * mu_ guards the cancel function and deadline they share, and busy_ stays with the owner.
 */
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
  // Never destroyed, so threads that end late can still return their watches.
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
    gen = ArmForLocked(due);
  }
  if (gen != 0) Arm(gen, due);
}

void ThreadWatch::End() {
  CancelFunc done;
  {
    base::MutexLock lock(mu_);
    has_current_ = false;
    // Moved out so that it is destroyed only after mu_ is released.
    done = std::move(current_);
    current_ = {};
  }
  busy_ = false;
}

void ThreadWatch::Fired(uint64_t gen) {
  CancelFunc expire;
  uint64_t next_gen = 0;
  base::clock::SteadyTime next{};
  {
    base::MutexLock lock(mu_);
    (void)FiredLocked(gen);
    if (!has_current_) return;
    if (due_ <= base::clock::RealClock::Get().SteadyNow()) {
      // Taken under the lock, so either End or this call gets the function, not both; it runs
      // after the lock is released.
      expire = std::move(current_);
      current_ = {};
      has_current_ = false;
    } else {
      next = due_;
      next_gen = ArmForLocked(next);
    }
  }
  expire.Expire();
  if (next_gen != 0) ArmAgain(next_gen, next);
}

}  // namespace unicorv::server::endpoints::request
