#include "hoard/pkg/wait/periodic.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace unicorv::hoard::pkg::wait {

namespace {
base::Periodic::Options OnStorePool(base::Periodic::Options o) {
  if (!o.pool) o.pool = &PeriodicPool();
  return o;
}
}  // namespace

Periodic::Periodic(Run f, Options o) : base::Periodic(std::move(f), OnStorePool(std::move(o))) {}

size_t PeriodicPoolBudget() { return 2; }

namespace {
std::atomic<base::WorkerPool*> periodic_pool{nullptr};
std::atomic<base::WorkerPool*> given_pool{nullptr};  // UsePeriodicPool's
}  // namespace

void UsePeriodicPool(base::WorkerPool& pool) { given_pool.store(&pool, std::memory_order_release); }

base::WorkerPool& PeriodicPool() {
  // Kept for the process: a run may still end while statics are destroyed.
  // A child forked without exec (the store's crash tests) has none of the
  // parent's pool threads: the fork forgets the pool and the child's first
  // use makes its own. The fork handler only stores (see
  // schedule::SchedulerPool).
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(nullptr, nullptr, [] {
      periodic_pool.store(nullptr, std::memory_order_relaxed);
      given_pool.store(nullptr, std::memory_order_relaxed);
    });
  });
  if (base::WorkerPool* given = given_pool.load(std::memory_order_acquire)) return *given;
  base::WorkerPool* pool = periodic_pool.load(std::memory_order_acquire);
  while (!pool) {
    auto* made = new base::WorkerPool(base::WorkerPool::Options{
        .keep = 0, .max_threads = PeriodicPoolBudget(), .max_queue = 1 << 20, .idle_exit = std::chrono::seconds(10)});
    if (periodic_pool.compare_exchange_strong(pool, made, std::memory_order_acq_rel)) return *made;
    delete made;  // another thread's came first
  }
  return *pool;
}

}  // namespace unicorv::hoard::pkg::wait
