#include "base/worker_pool.h"

#include <algorithm>

#include "base/cores.h"

namespace unicorv::base {

namespace {
WorkerPool::Options Resolved(WorkerPool::Options o) {
  if (o.keep == WorkerPool::kCores) o.keep = UsableCores();
  if (o.max_threads < o.keep) o.max_threads = o.keep;
  return o;
}
}  // namespace

// One thread and its slot. A task is handed to an idle worker under the
// worker's own lock, so a hand-off wakes one thread that contends with
// nobody; the pool's lock only keeps the lists.
struct WorkerPool::Worker {
  base::Mutex mu;
  base::CondVar cv;
  std::function<void()> task GUARDED_BY(mu);
  bool quit GUARDED_BY(mu) = false;
  std::thread thread;
};

namespace {
// The pool whose thread this is (null off a pool's threads), whether its
// task holds a Blocking, and whether that lasts until the task returns.
thread_local WorkerPool* current_pool = nullptr;
thread_local bool blocking = false;
thread_local bool left_for_task = false;
}  // namespace

WorkerPool::WorkerPool() : WorkerPool(Options{}) {}
WorkerPool::WorkerPool(Options o) : opts_(Resolved(o)) {}
WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TrySubmit(std::function<void()> fn) {
  std::vector<std::unique_ptr<Worker>> ended;
  Worker* idle = nullptr;
  {
    base::MutexLock l(mu_);
    if (stopping_) return false;
    ended.swap(ended_);
    if (!idle_.empty()) {
      idle = idle_.back();
      idle_.pop_back();
    } else if (live_ < opts_.max_threads) {
      StartLocked(std::move(fn));
    } else if (queue_.size() < opts_.max_queue) {
      queue_.push_back(std::move(fn));
    } else {
      return false;
    }
  }
  if (idle) {
    base::MutexLock wl(idle->mu);
    idle->task = std::move(fn);
    idle->cv.NotifyOne();
  }
  for (auto& w : ended) w->thread.join();
  return true;
}

void WorkerPool::StartLocked(std::function<void()> first) {
  // A new thread takes its first task with it.
  ++live_;
  auto w = std::make_unique<Worker>();
  Worker* raw = w.get();
  raw->thread = std::thread([this, raw, first = std::move(first)]() mutable { Loop(raw, std::move(first)); });
  workers_.push_back(std::move(w));
}

void WorkerPool::Leave() {
  base::MutexLock l(mu_);
  --live_;
  ++away_;
  // Every thread is busy while tasks queue: the one left free goes to them.
  if (!stopping_ && !queue_.empty() && live_ < opts_.max_threads) {
    std::function<void()> next = std::move(queue_.front());
    queue_.pop_front();
    StartLocked(std::move(next));
  }
}

void WorkerPool::Return() {
  base::MutexLock l(mu_);
  --away_;
  ++live_;
}

WorkerPool::Blocking::Blocking() {
  if (current_pool == nullptr || blocking) return;
  pool_ = current_pool;
  blocking = true;
  pool_->Leave();
}

WorkerPool::Blocking::~Blocking() {
  if (pool_ == nullptr) return;
  blocking = false;
  pool_->Return();
}

void WorkerPool::LeaveBudget() {
  if (current_pool == nullptr || blocking) return;
  blocking = left_for_task = true;
  current_pool->Leave();
}

void WorkerPool::Loop(Worker* self, std::function<void()> first) {
  // Started from whichever thread submitted, whose nice it inherited.
  SetThreadNice(opts_.nice);
  current_pool = this;
  std::function<void()> task = std::move(first);
  for (;;) {
    task();
    task = nullptr;  // what it holds goes before the next task
    if (left_for_task) {
      blocking = left_for_task = false;
      Return();
    }
    {
      base::MutexLock l(mu_);
      // Over the budget since a Blocking ended: this thread goes.
      if (live_ > opts_.max_threads) break;
      if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
        continue;
      }
      if (stopping_) break;
      idle_.push_back(self);
    }
    base::MutexLock wl(self->mu);
    for (;;) {
      bool got = self->cv.WaitFor(wl, opts_.idle_exit,
                                  [&]() REQUIRES(self->mu) { return self->task != nullptr || self->quit; });
      if (self->task) break;
      if (self->quit) {
        wl.Unlock();
        Retire(self);
        return;
      }
      if (got) continue;
      // Idle too long: leave unless it is among the kept ones, or a task is
      // on its way (it left the idle list then).
      wl.Unlock();
      bool leave = false;
      {
        base::MutexLock l(mu_);
        auto it = std::find(idle_.begin(), idle_.end(), self);
        if (it != idle_.end() && live_ > opts_.keep) {
          idle_.erase(it);
          leave = true;
        }
      }
      if (leave) {
        Retire(self);
        return;
      }
      wl.Lock();
    }
    task = std::move(self->task);
    self->task = nullptr;
  }
  Retire(self);
}

void WorkerPool::Retire(Worker* self) {
  base::MutexLock l(mu_);
  --live_;
  auto it = std::find_if(workers_.begin(), workers_.end(), [&](const auto& w) { return w.get() == self; });
  ended_.push_back(std::move(*it));
  workers_.erase(it);
  cv_.NotifyAll();
}

void WorkerPool::Stop() {
  std::vector<std::unique_ptr<Worker>> ended;
  {
    base::MutexLock l(mu_);
    stopping_ = true;
    for (Worker* w : idle_) {
      base::MutexLock wl(w->mu);
      w->quit = true;
      w->cv.NotifyOne();
    }
    idle_.clear();
    cv_.Wait(l, [&]() REQUIRES(mu_) { return live_ + away_ == 0; });
    ended.swap(ended_);
  }
  for (auto& w : ended) w->thread.join();
}

size_t WorkerPool::threads() const {
  base::MutexLock l(mu_);
  return live_ + away_;
}

size_t WorkerPool::queued() const {
  base::MutexLock l(mu_);
  return queue_.size();
}

WorkerPool& WorkerPool::Shared() {
  // Kept for the process: tasks may still run while statics are destroyed.
  // None kept, at most 64: a burst queues, and the callers wait in a
  // Blocking, so a task that makes a request of its own server finds a
  // handler thread.
  static auto* pool = new WorkerPool(Options{.keep = 0, .max_threads = 64, .max_queue = 1 << 20});
  return *pool;
}

}  // namespace unicorv::base
