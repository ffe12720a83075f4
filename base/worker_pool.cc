#include "base/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/cores.h"

namespace unicorv::base {

namespace {
WorkerPool::Options Resolved(WorkerPool::Options o) {
  if (o.keep == WorkerPool::kCores) o.keep = UsableCores();
  if (o.max_threads == WorkerPool::kCores) o.max_threads = UsableCores();
  o.max_threads = std::max<size_t>({o.max_threads, o.keep, 1});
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
// task holds a Blocking or Session, and whether the session lasts until
// the task returns.
thread_local WorkerPool* current_pool = nullptr;
thread_local bool holding = false;
thread_local bool left_for_task = false;
}  // namespace

WorkerPool::WorkerPool() : WorkerPool(Options{}) {}
WorkerPool::WorkerPool(Options o) : opts_(Resolved(o)) {}
WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::MayStartLocked() const {
  // Within the bound; or every counted thread waits in a Blocking, and the
  // work they wait on may be the task at hand.
  return live_ + waiting_ < opts_.max_threads || live_ == 0;
}

bool WorkerPool::TrySubmit(std::function<void()> fn) { return Submit(std::move(fn), true); }
bool WorkerPool::TrySubmitHolding(std::function<void()> fn) { return Submit(std::move(fn), false); }

bool WorkerPool::Submit(std::function<void()> fn, bool join) {
  std::vector<std::unique_ptr<Worker>> ended;
  Worker* idle = nullptr;
  {
    base::MutexLock l(mu_);
    if (stopping_) return false;
    if (join) ended.swap(ended_);
    if (!idle_.empty()) {
      idle = idle_.back();
      idle_.pop_back();
    } else if (MayStartLocked()) {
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

void WorkerPool::StartForQueueLocked() {
  // Queued tasks mean no thread is idle: the one now free goes to them.
  if (queue_.empty() || !MayStartLocked()) return;
  std::function<void()> next = std::move(queue_.front());
  queue_.pop_front();
  StartLocked(std::move(next));
}

void WorkerPool::Leave(bool for_session) {
  base::MutexLock l(mu_);
  --live_;
  ++(for_session ? away_ : waiting_);
  StartForQueueLocked();
}

void WorkerPool::Return(bool from_session) {
  base::MutexLock l(mu_);
  --(from_session ? away_ : waiting_);
  ++live_;
}

WorkerPool::Held::Held(bool session) : session_(session) {
  BeforeWait();
  if (current_pool == nullptr || holding) return;
  pool_ = current_pool;
  holding = true;
  pool_->Leave(session_);
}

WorkerPool::Held::~Held() {
  if (pool_ == nullptr) return;
  holding = false;
  pool_->Return(session_);
}

WorkerPool::WaitsOnOthers::WaitsOnOthers() {
  if (current_pool == nullptr || holding) return;
  holding = set_ = true;
}

WorkerPool::WaitsOnOthers::~WaitsOnOthers() {
  if (set_) holding = false;
}

void WorkerPool::LeaveBudget() {
  if (current_pool == nullptr || holding) return;
  holding = left_for_task = true;
  current_pool->Leave(true);
}

void WorkerPool::Loop(Worker* self, std::function<void()> first) {
  // Started from whichever thread submitted, whose nice it inherited.
  SetThreadNice(opts_.nice);
  if (opts_.name != nullptr) {
    char name[16] = {};
    std::strncpy(name, opts_.name, sizeof(name) - 1);
    (void)pthread_setname_np(pthread_self(), name);
  }
  current_pool = this;
  std::function<void()> task = std::move(first);
  for (;;) {
    task();
    task = nullptr;  // what it holds goes before the next task
    if (left_for_task) {
      holding = left_for_task = false;
      Return(true);
    }
    {
      base::MutexLock l(mu_);
      // Over the bound (a thread started while every other waited, or a
      // Blocking ended) this thread goes, unless it is the only one left to
      // run the queue.
      const bool over = live_ + waiting_ > opts_.max_threads;
      if (!queue_.empty() && (!over || live_ == 1)) {
        task = std::move(queue_.front());
        queue_.pop_front();
        continue;
      }
      if (over || stopping_) {
        --live_;
        l.Unlock();
        Forget(self);
        return;
      }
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
      // on its way (it left the idle list then). It leaves the idle list
      // and the count at once: a task submitted from then on starts a
      // thread of its own rather than queue for this one.
      wl.Unlock();
      bool leave = false;
      std::function<void()> hook;
      {
        base::MutexLock l(mu_);
        auto it = std::find(idle_.begin(), idle_.end(), self);
        if (it != idle_.end() && live_ > opts_.keep) {
          idle_.erase(it);
          --live_;
          leave = true;
          hook = on_idle_exit_;
        }
      }
      if (leave) {
        if (hook) hook();
        Forget(self);
        return;
      }
      wl.Lock();
    }
    task = std::move(self->task);
    self->task = nullptr;
  }
}

void WorkerPool::Retire(Worker* self) {
  {
    base::MutexLock l(mu_);
    --live_;
  }
  Forget(self);
}

void WorkerPool::Forget(Worker* self) {
  base::MutexLock l(mu_);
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
    cv_.Wait(l, [&]() REQUIRES(mu_) { return workers_.empty(); });
    ended.swap(ended_);
  }
  for (auto& w : ended) w->thread.join();
}

size_t WorkerPool::threads() const {
  base::MutexLock l(mu_);
  return live_ + waiting_ + away_;
}

size_t WorkerPool::queued() const {
  base::MutexLock l(mu_);
  return queue_.size();
}

WorkerPool& WorkerPool::Shared() {
  // None kept, at most 64: a burst queues; a caller waits in a Blocking, so
  // a task that makes a request of its own server finds a handler thread.
  static ProcessPool pool({.name = "requests", .max_threads = 64});
  return pool.Get();
}

// Every process pool made so far, for the fork handler: it only stores,
// since every child of this many-threaded process (each program it runs)
// passes through it before exec, where an allocation or a lock could wait
// for ever on what another thread held at the fork.
struct ProcessPools {
  static constexpr size_t kMax = 64;
  static inline std::atomic<ProcessPool*> all[kMax] = {};
  static inline std::atomic<size_t> count{0};

  static void Add(ProcessPool* p) {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, ForgetAll); });
    const size_t i = count.fetch_add(1, std::memory_order_acq_rel);
    if (i < kMax) all[i].store(p, std::memory_order_release);
  }
  static void ForgetAll() {
    const size_t n = std::min(kMax, count.load(std::memory_order_relaxed));
    for (size_t i = 0; i < n; ++i) {
      if (ProcessPool* p = all[i].load(std::memory_order_relaxed)) p->pool_.store(nullptr, std::memory_order_relaxed);
    }
  }
};

ProcessPool::ProcessPool(WorkerPool::Options o) : opts_(o) { ProcessPools::Add(this); }

WorkerPool& ProcessPool::Get() {
  WorkerPool* pool = pool_.load(std::memory_order_acquire);
  while (pool == nullptr) {
    auto* made = new WorkerPool(opts_);
    if (pool_.compare_exchange_strong(pool, made, std::memory_order_acq_rel)) return *made;
    delete made;  // another thread's came first
  }
  return *pool;
}

WorkerPool* WorkerPool::Current() { return current_pool; }

}  // namespace unicorv::base
