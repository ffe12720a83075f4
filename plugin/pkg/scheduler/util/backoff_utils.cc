#include "plugin/pkg/scheduler/util/backoff_utils.h"

#include <algorithm>

#include "base/log.h"

namespace unicorv::plugin::pkg::scheduler::util {

BackoffEntry::BackoffEntry(std::shared_ptr<base::clock::Clock> clock, Duration initial)
    : clock_(std::move(clock)), backoff_(initial), last_update_(clock_->Now()) {}

Duration BackoffEntry::Backoff() const {
  base::MutexLock l(mu_);
  return backoff_;
}

void BackoffEntry::Touch() {
  base::MutexLock l(mu_);
  last_update_ = clock_->Now();
}

base::clock::Time BackoffEntry::LastUpdate() const {
  base::MutexLock l(mu_);
  return last_update_;
}

bool BackoffEntry::TryWait(Duration cap, std::stop_token stop) {
  bool expected = false;
  if (!in_flight_.compare_exchange_strong(expected, true)) return false;
  Duration d;
  {
    base::MutexLock l(mu_);
    d = backoff_;
    backoff_ = std::min(2 * d, cap);
  }
  UNICORV_V(4)("Backing off {}ms for pod", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  (void)clock_->Sleep(d, stop);
  Touch();
  in_flight_.store(false);
  return true;
}

PodBackoff::PodBackoff(std::shared_ptr<base::clock::Clock> clock, Duration initial, Duration max)
    : clock_(std::move(clock)), initial_(initial), max_(max) {}

std::shared_ptr<BackoffEntry> PodBackoff::GetEntry(const machinery::types::NamespacedName& pod) {
  base::MutexLock l(mu_);
  auto& e = entries_[pod];
  if (!e) {
    e = std::make_shared<BackoffEntry>(clock_, initial_);
  } else {
    e->Touch();
  }
  return e;
}

void PodBackoff::Gc() {
  base::MutexLock l(mu_);
  const auto now = clock_->Now();
  std::erase_if(entries_, [&](const auto& kv) {
    const auto& e = kv.second;
    return !e->InFlight() && now - e->LastUpdate() > max_;
  });
}

}  // namespace unicorv::plugin::pkg::scheduler::util
