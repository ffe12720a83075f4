#include "pkg/corvlet/container/pools.h"

#include <algorithm>
#include <chrono>

#include "base/cores.h"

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

}  // namespace unicorv::pkg::corvlet::container
