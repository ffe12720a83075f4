// The time the dispatcher may spend waiting for slow watchers, shared by all
// watchers of one Cacher: it grows by 50 ms each second up to 100 ms, and
// every wait takes all of it and gives back what it did not use. So one slow
// consumer costs the others at most about 50 ms a second.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>

#include "base/clock/clock.h"
#include "base/mutex.h"

namespace unicorv::server::storage::cacher {

class TimeBudget {
 public:
  static constexpr std::chrono::milliseconds kRefresh{50};
  static constexpr std::chrono::milliseconds kMaxBudget{100};
  static constexpr std::chrono::seconds kRefreshPeriod{1};

  // Starts empty. `clock` null: the real clock.
  explicit TimeBudget(base::clock::Clock* clock = nullptr);

  // The whole budget; it is 0 afterwards.
  base::clock::Duration TakeAvailable();
  // Gives back an unspent part; a negative one is ignored.
  void ReturnUnused(base::clock::Duration unused);

 private:
  // Adds the refreshes of the periods passed since the last one.
  void RefreshLocked() REQUIRES(mu_);

  base::clock::Clock* const clock_;
  base::Mutex mu_;
  base::clock::Duration budget_ GUARDED_BY(mu_){0};
  base::clock::SteadyTime last_refresh_ GUARDED_BY(mu_);
};

}  // namespace unicorv::server::storage::cacher
