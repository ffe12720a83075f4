/*
 * Turns a deadline into a running clock timer, either on the calling thread or through the
 * deadline pool.
 */
#include "server/endpoints/request/watch_timer.h"

#include <algorithm>

#include "server/endpoints/request/thread_watch.h"

namespace unicorv::server::endpoints::request {

void WatchTimer::Arm(uint64_t gen, base::clock::SteadyTime due) {
  base::clock::Clock& clock = base::clock::RealClock::Get();
  // Held from the generation check until timer_ is set, so an older arming cannot overwrite the
  // timer of a newer one.
  base::MutexLock arm(arm_mu_);
  {
    base::MutexLock lock(mu_);
    if (gen != gen_) return;  // a later arming is on its way
  }
  timer_ = clock.AfterFunc(std::max(due - clock.SteadyNow(), base::clock::SteadyTime::duration(1)),
                           [this, gen] { Fired(gen); });
}

void WatchTimer::ArmAgain(uint64_t gen, base::clock::SteadyTime due) {
  if (DeadlinePool().TrySubmit([this, gen, due] { Arm(gen, due); })) return;
  base::MutexLock lock(mu_);
  // With no time on record, the next ArmForLocked asks for a new arming.
  if (gen_ == gen) timer_at_.reset();
}

}  // namespace unicorv::server::endpoints::request
