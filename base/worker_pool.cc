#include "base/worker_pool.h"

#include <algorithm>

namespace unicorv::base {

namespace {
WorkerPool::Options Resolved(WorkerPool::Options o) {
  if (o.keep == 0) o.keep = std::max(1u, std::thread::hardware_concurrency());
  if (o.max_threads < o.keep) o.max_threads = o.keep;
  return o;
}
}  // namespace

WorkerPool::WorkerPool() : WorkerPool(Options{}) {}
WorkerPool::WorkerPool(Options o) : opts_(Resolved(o)) {}
WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TrySubmit(std::function<void()> fn) {
  std::vector<std::thread> ended;
  {
    base::MutexLock l(mu_);
    if (stopping_) return false;
    ReapLocked(ended);
    if (idle_ > queue_.size()) {
      queue_.push_back(std::move(fn));
      cv_.NotifyOne();
    } else if (live_ < opts_.max_threads) {
      // A new thread takes its first task with it.
      ++live_;
      auto it = threads_.emplace(threads_.end());
      *it = std::thread([this, it, first = std::move(fn)]() mutable { Loop(it, std::move(first)); });
    } else if (queue_.size() < opts_.max_queue) {
      queue_.push_back(std::move(fn));
    } else {
      return false;
    }
  }
  for (auto& t : ended) t.join();
  return true;
}

void WorkerPool::Loop(std::list<std::thread>::iterator self, std::function<void()> first) {
  first();
  first = nullptr;
  base::MutexLock l(mu_);
  for (;;) {
    ++idle_;
    bool woke = cv_.WaitFor(l, opts_.idle_exit, [&]() REQUIRES(mu_) { return !queue_.empty() || stopping_; });
    --idle_;
    if (queue_.empty()) {
      // Stopping, or idle too long while more than the kept ones live.
      if (stopping_ || (!woke && live_ > opts_.keep)) break;
      continue;
    }
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    l.Unlock();
    fn();
    fn = nullptr;  // what it holds goes before the next task
    l.Lock();
  }
  --live_;
  ended_.push_back(self);
  cv_.NotifyAll();
}

void WorkerPool::ReapLocked(std::vector<std::thread>& out) {
  for (auto it : ended_) {
    out.push_back(std::move(*it));
    threads_.erase(it);
  }
  ended_.clear();
}

void WorkerPool::Stop() {
  std::vector<std::thread> ended;
  {
    base::MutexLock l(mu_);
    stopping_ = true;
    cv_.NotifyAll();
    cv_.Wait(l, [&]() REQUIRES(mu_) { return live_ == 0; });
    ReapLocked(ended);
  }
  for (auto& t : ended) t.join();
}

size_t WorkerPool::threads() const {
  base::MutexLock l(mu_);
  return live_;
}

size_t WorkerPool::queued() const {
  base::MutexLock l(mu_);
  return queue_.size();
}

WorkerPool& WorkerPool::Shared() {
  // Kept for the process: tasks may still run while statics are destroyed.
  static auto* pool = new WorkerPool(Options{.keep = 0, .max_threads = 16384, .max_queue = 1 << 20});
  return *pool;
}

}  // namespace unicorv::base
