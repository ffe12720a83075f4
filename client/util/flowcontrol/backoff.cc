#include "base/mutex.h"
#include "client/util/flowcontrol/backoff.h"

#include <algorithm>

namespace unicorv::client::util::flowcontrol {

Backoff::Backoff(Duration initial, Duration max, base::clock::Clock* clock)
    : clock_(clock ? clock : &base::clock::RealClock::Get()), initial_(initial), max_(max) {}

Duration Backoff::Get(const std::string& key) {
  base::MutexLock l(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? Duration::zero() : it->second.backoff;
}

void Backoff::Next(const std::string& key, Time event_time) {
  base::MutexLock l(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || Expired(it->second, event_time)) {
    entries_[key] = Entry{initial_, clock_->Now()};
    return;
  }
  // A delay at or below zero (a negative base from the environment) stays
  // where it is: doubling it would run it out of the duration's range.
  Duration& b = it->second.backoff;
  if (b > Duration::zero()) b = std::min(2 * b, max_);
  it->second.last_update = clock_->Now();
}

void Backoff::Reset(const std::string& key) {
  base::MutexLock l(mu_);
  entries_.erase(key);
}

bool Backoff::IsInBackOffSince(const std::string& key, Time event_time) {
  base::MutexLock l(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || Expired(it->second, event_time)) return false;
  return clock_->Now() - event_time < it->second.backoff;
}

bool Backoff::IsInBackOffSinceUpdate(const std::string& key, Time event_time) {
  base::MutexLock l(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || Expired(it->second, event_time)) return false;
  return event_time - it->second.last_update < it->second.backoff;
}

void Backoff::GC() {
  base::MutexLock l(mu_);
  Time now = clock_->Now();
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.last_update > 2 * max_; });
}

}  // namespace unicorv::client::util::flowcontrol
