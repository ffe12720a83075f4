// An executor whose work runs on the thread that waits for it: the waiting
// form of an operation written as a chain of continuations. The caller
// starts the chain with it as the chain's executor, then runs what the
// chain posts, in order, until the chain's last step calls Finish. Every
// step then runs on the caller's thread, as the waiting code's did.
//
//   auto here = std::make_shared<base::WaitingExecutor>();
//   Error out;
//   StartAsync(here, [&](Error e) { out = e; here->Finish(); });
//   here->RunUntilFinished();
//
// Thread safety: Post and Finish from any thread; RunUntilFinished from
// the one thread that waits.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "base/executor.h"
#include "base/mutex.h"

namespace unicorv::base {

class WaitingExecutor final : public Executor {
 public:
  void Post(std::function<void()> f) override {
    MutexLock l(mu_);
    queue_.push_back(std::move(f));
    cv_.NotifyOne();
  }
  void Finish() {
    MutexLock l(mu_);
    finished_ = true;
    cv_.NotifyOne();
  }
  // Runs what is posted until Finish was called (by a step it ran or
  // before); what is posted after that is left unrun.
  void RunUntilFinished() {
    for (;;) {
      std::function<void()> f;
      {
        MutexLock l(mu_);
        cv_.Wait(l, [&]() REQUIRES(mu_) { return finished_ || !queue_.empty(); });
        if (finished_) return;
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      f();
    }
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;
};

// The waiting form of an operation written as a chain of continuations:
// `start(executor, done)` starts the chain, whose last step hands its
// result to `done`; every step runs on this thread, and the result is
// returned.
//
//   return base::RunWaiting<Result>([&](auto here, auto done) { StartAsync(here, done); });
template <typename Result, typename Start>
Result RunWaiting(Start&& start) {
  auto here = std::make_shared<WaitingExecutor>();
  Result result;
  start(here, [&result, here](Result r) {
    result = std::move(r);
    here->Finish();
  });
  here->RunUntilFinished();
  return result;
}

}  // namespace unicorv::base
