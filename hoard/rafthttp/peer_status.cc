/*
 * Keeps a member's up or down state and its URL in use, each behind its own lock. State changes
 * are logged with the lock held, so the lines appear in the order of the changes.
 */
#include "hoard/rafthttp/peer_status.h"

#include <fmt/format.h>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/mutex.h"

namespace unicorv::hoard::rafthttp {

void PeerStatus::Activate() {
  base::MutexLock lock(mu_);
  // A repeated call returns early, so since_ stays at the start of the current active spell.
  if (active_) return;
  base::LogInfo("peer {} became active", id_.String());
  active_ = true;
  since_ = base::clock::RealClock::Get().Now();
}

void PeerStatus::Deactivate(const FailureType& failure, const std::string& reason) {
  base::MutexLock lock(mu_);
  std::string msg = fmt::format("failed to {} {} on {} ({})", failure.action, id_.String(), failure.source, reason);
  if (active_) {
    base::LogError("{}", msg);
    base::LogInfo("peer {} became inactive", id_.String());
    active_ = false;
    since_ = {};
    return;
  }
  UNICORV_V(4)("{}", msg);
}

bool PeerStatus::IsActive() const {
  base::MutexLock lock(mu_);
  return active_;
}

std::chrono::system_clock::time_point PeerStatus::ActiveSince() const {
  base::MutexLock lock(mu_);
  return since_;
}

types::URL URLPicker::Pick() const {
  base::MutexLock lock(mu_);
  return urls_.Items()[picked_];
}

void URLPicker::Update(types::URLs urls) {
  base::MutexLock lock(mu_);
  urls_ = std::move(urls);
  picked_ = 0;
}

void URLPicker::Unreachable(const types::URL& u) {
  base::MutexLock lock(mu_);
  // Several senders may report the same failed URL, yet only the first report moves on. With three
  // URLs and picked_ at 2, (2 + 1) % 3 wraps to 0.
  if (u == urls_.Items()[picked_]) picked_ = (picked_ + 1) % urls_.Len();
}

}  // namespace unicorv::hoard::rafthttp
