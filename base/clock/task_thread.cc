/*
 * Runs posted tasks on one thread, first in first out, each outside the lock so that a task may
 * itself call Post.
 */
#include "base/clock/task_thread.h"

namespace unicorv::base::clock {

TaskThread::TaskThread() : thread_([this](std::stop_token stop) { Loop(stop); }) {}

TaskThread::~TaskThread() {
  thread_.request_stop();
  thread_.join();
}

void TaskThread::Post(std::function<void()> task) {
  base::MutexLock l(mu_);
  tasks_.push_back(std::move(task));
  cv_.NotifyOne();
}

void TaskThread::Loop(std::stop_token stop) {
  while (true) {
    std::function<void()> task;
    {
      base::MutexLock l(mu_);
      cv_.Wait(l, stop, [&]() REQUIRES(mu_) { return !tasks_.empty(); });
      // Empty after the wait means stop was requested; tasks still queued at a stop are run first.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace unicorv::base::clock
