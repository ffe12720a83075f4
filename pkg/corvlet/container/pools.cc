#include "pkg/corvlet/container/pools.h"

#include <algorithm>
#include <chrono>

#include "base/cores.h"
#include "base/mutex.h"

namespace unicorv::pkg::corvlet::container {
namespace {

base::WorkerPool& NewPool() {
  return *new base::WorkerPool(base::WorkerPool::Options{
      .keep = 0, .max_threads = std::max<size_t>(4, base::UsableCores()), .max_queue = 4096,
      .idle_exit = std::chrono::seconds(10)});
}

}  // namespace

base::WorkerPool& KillPool() {
  static base::WorkerPool& pool = NewPool();
  return pool;
}

base::WorkerPool& HookPool() {
  static base::WorkerPool& pool = NewPool();
  return pool;
}

void RunAll(base::WorkerPool& pool, std::vector<std::function<void()>> jobs) {
  base::Mutex mu;
  base::CondVar done;
  size_t left = jobs.size();
  for (auto& job : jobs) {
    auto run = [&mu, &done, &left, &job] {
      job();
      base::MutexLock l(mu);
      if (--left == 0) done.NotifyAll();
    };
    if (!pool.TrySubmit(run)) run();
  }
  base::MutexLock l(mu);
  done.Wait(l, [&] { return left == 0; });
}

}  // namespace unicorv::pkg::corvlet::container
