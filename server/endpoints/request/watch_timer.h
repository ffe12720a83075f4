// WatchTimer: the one timer of the real clock behind a watch that keeps
// many deadlines (ThreadWatch, LaterWatch). It is armed for the earliest
// deadline and left armed when that one goes; when it fires, the watch
// runs what is due and has it armed again for the next, off the clock's
// thread, where the timer's queue is not locked.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/clock/clock.h"
#include "base/mutex.h"

namespace unicorv::server::endpoints::request {

class WatchTimer {
 public:
  virtual ~WatchTimer() = default;

 protected:
  // The generation to Arm once mu_ is let go when the timer must fire by
  // `due` and fires later (or not at all); 0 when it fires by then anyway.
  uint64_t ArmForLocked(base::clock::SteadyTime due) REQUIRES(mu_) {
    if (timer_at_ && *timer_at_ <= due) return 0;
    timer_at_ = due;
    return ++gen_;
  }
  // Not under mu_, not on the clock's thread.
  void Arm(uint64_t gen, base::clock::SteadyTime due);
  // In Fired: true when `gen` is the latest arming, the timer no longer armed.
  bool FiredLocked(uint64_t gen) REQUIRES(mu_) {
    if (gen != gen_) return false;
    timer_at_.reset();
    return true;
  }
  // In Fired, mu_ let go: Arm off the clock's thread. Refused only when
  // thousands time out at once: the next deadline the watch is given arms it.
  void ArmAgain(uint64_t gen, base::clock::SteadyTime due);

  // On the clock's thread, where only a hand-over may run.
  virtual void Fired(uint64_t gen) = 0;

  mutable base::Mutex mu_;

 private:
  base::Mutex arm_mu_;  // orders the armings; before mu_
  std::unique_ptr<base::clock::Timer> timer_ GUARDED_BY(arm_mu_);
  std::optional<base::clock::SteadyTime> timer_at_ GUARDED_BY(mu_);  // when the timer fires, if armed
  uint64_t gen_ GUARDED_BY(mu_) = 0;
};

}  // namespace unicorv::server::endpoints::request
