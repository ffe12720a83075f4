/*
 * Keeps the loops' shared stop source in stop_, whose presence marks the runner as started;
 * threads are joined only by the destructor, after mu_ is released, so a loop calling Stop cannot
 * deadlock it.
 */
#include "pkg/util/async/runner.h"

#include "base/mutex.h"

namespace unicorv::pkg::util::async {

Runner::~Runner() {
  std::vector<std::jthread> threads;
  {
    base::MutexLock lock(mu_);
    if (stop_) stop_->request_stop();
    threads.swap(threads_);
  }
  // jthreads join on destruction, outside the lock.
}

void Runner::Start() {
  base::MutexLock lock(mu_);
  if (stop_) return;
  stop_.emplace();
  std::stop_token token = stop_->get_token();
  for (const LoopFunc& f : loops_) threads_.emplace_back([f, token] { f(token); });
}

void Runner::Stop() {
  base::MutexLock lock(mu_);
  if (!stop_) return;
  stop_->request_stop();
  stop_.reset();
}

}  // namespace unicorv::pkg::util::async
