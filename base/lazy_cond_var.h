// A condition variable made by its first wait: thousands of idle watches
// each hold a few that nothing ever waits on, and a CondVar takes 64 bytes
// and a mutex of its own on the heap. Every wait and every notify must hold
// the one mutex the waits use (declare the member GUARDED_BY it), so a
// notify that finds none made has no waiter to wake.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "base/mutex.h"

namespace unicorv::base {

class LazyCondVar {
 public:
  void NotifyOne() {
    if (cv_) cv_->NotifyOne();
  }
  void NotifyAll() {
    if (cv_) cv_->NotifyAll();
  }
  template <typename Lock, typename Pred>
  void Wait(Lock& lock, Pred pred) {
    Made().Wait(lock, std::move(pred));
  }
  // Returns pred(): false when the time ran out first.
  template <typename Lock, typename C, typename D, typename Pred>
  bool WaitUntil(Lock& lock, std::chrono::time_point<C, D> t, Pred pred) {
    return Made().WaitUntil(lock, t, std::move(pred));
  }

 private:
  CondVar& Made() {
    if (!cv_) cv_ = std::make_unique<CondVar>();
    return *cv_;
  }

  std::unique_ptr<CondVar> cv_;
};

}  // namespace unicorv::base
