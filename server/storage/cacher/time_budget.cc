/*
 * Keeps one amount of time under a mutex and tops it up from the steady clock whenever a part is
 * taken or returned. Both calls refresh first, so growth already due is counted before the amount
 * changes.
 */
#include "server/storage/cacher/time_budget.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace unicorv::server::storage::cacher {

TimeBudget::TimeBudget(base::clock::Clock* clock) : clock_(clock ? clock : &base::clock::RealClock::Get()) {
  base::MutexLock l(mu_);
  last_refresh_ = clock_->SteadyNow();
}

// Refreshing on use instead of on a ticker thread gives the same budget at
// every moment it is looked at.
void TimeBudget::RefreshLocked() {
  auto now = clock_->SteadyNow();
  auto periods = (now - last_refresh_) / kRefreshPeriod;
  if (periods <= 0) return;
  // Moves on by whole periods only: after 2.5 s it advances 2 s, and the half second counts
  // towards the next refresh.
  last_refresh_ += periods * kRefreshPeriod;
  const auto grow = std::min<int64_t>(periods, kMaxBudget / kRefresh) * base::clock::Duration(kRefresh);
  budget_ = std::min<base::clock::Duration>(budget_ + grow, kMaxBudget);
}

base::clock::Duration TimeBudget::TakeAvailable() {
  base::MutexLock l(mu_);
  RefreshLocked();
  return std::exchange(budget_, base::clock::Duration(0));
}

void TimeBudget::ReturnUnused(base::clock::Duration unused) {
  if (unused < base::clock::Duration(0)) return;
  base::MutexLock l(mu_);
  RefreshLocked();
  budget_ = std::min<base::clock::Duration>(budget_ + unused, kMaxBudget);
}

}  // namespace unicorv::server::storage::cacher
