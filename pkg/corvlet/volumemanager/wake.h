// The sleep of a volume loop between passes, cut short by another thread
// that has news for it (a pod to add, an operation that finished), so that a
// new pod's volumes are ready after the work and not after the periods. A
// notice that comes during a pass makes the next sleep return at once.
#pragma once

#include <chrono>
#include <stop_token>

#include "base/mutex.h"

namespace unicorv::pkg::corvlet::volumemanager {

class Wake {
 public:
  void Notify() {
    base::MutexLock lock(mu_);
    woken_ = true;
    cv_.NotifyAll();
  }
  // Sleeps for `d` or until notified; false once `stop` is requested.
  bool SleepFor(std::stop_token stop, std::chrono::milliseconds d) {
    base::MutexLock lock(mu_);
    cv_.WaitFor(lock, stop, d, [this]() REQUIRES(mu_) { return woken_; });
    woken_ = false;
    return !stop.stop_requested();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool woken_ GUARDED_BY(mu_) = false;
};

}  // namespace unicorv::pkg::corvlet::volumemanager
