// One thread that runs posted tasks in order: the place where clock timers
// hand over work, since a timer callback runs under the clock's lock and must
// not call back into the clock. Many users share one, so that an idle timer
// holds no thread of its own.
//
// Thread safety: Post from any number of threads.
#pragma once

#include <deque>
#include <functional>
#include <thread>

#include "base/mutex.h"

namespace unicorv::base::clock {

class TaskThread {
 public:
  TaskThread();
  // Runs what was posted before, then joins.
  ~TaskThread();
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  void Post(std::function<void()> task);

 private:
  void Loop(std::stop_token stop);

  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::jthread thread_;  // last: joins before the queue goes
};

}  // namespace unicorv::base::clock
