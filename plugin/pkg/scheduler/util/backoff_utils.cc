#include "plugin/pkg/scheduler/util/backoff_utils.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "machinery/apis/meta/v1/time.h"

namespace unicorv::plugin::pkg::scheduler::util {

namespace {

// "1s", "32s", "1m0s": unit letters, largest unit first.
std::string DurationText(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 != 0) return fmt::format("{}ms", ms);
  int64_t s = ms / 1000;
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
}

}  // namespace

std::string BackoffEntry::Describe() const {
  base::MutexLock l(mu_);
  // The last hand-out as a time's text, "2017-06-01 12:00:00.5 +0000 UTC".
  const auto last = machinery::apis::meta::v1::Time::Unix(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(last_update_.time_since_epoch()).count());
  return fmt::format("&{{backoff:{} lastUpdate:{} reqInFlight:{}}}", DurationText(backoff_), last.String(),
                     in_flight_.load() ? 1 : 0);
}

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

std::optional<Duration> BackoffEntry::Begin(Duration cap) {
  bool expected = false;
  if (!in_flight_.compare_exchange_strong(expected, true)) return std::nullopt;
  Duration d;
  {
    base::MutexLock l(mu_);
    d = backoff_;
    backoff_ = std::min(2 * d, cap);
  }
  UNICORV_V(4)("Backing off {} for pod {}", DurationText(d), Describe());
  return d;
}

void BackoffEntry::End() {
  bool expected = true;
  if (!in_flight_.compare_exchange_strong(expected, false)) {
    base::LogFatal("unexpected state on unlocking: {}", Describe());
  }
}

bool BackoffEntry::TryWait(Duration cap, std::stop_token stop) {
  std::optional<Duration> d = Begin(cap);
  if (!d) return false;
  (void)clock_->Sleep(*d, stop);
  End();
  return true;
}

PodBackoff::PodBackoff(std::shared_ptr<base::clock::Clock> clock, Duration initial, Duration max)
    : clock_(std::move(clock)), initial_(initial), max_(max) {}

std::shared_ptr<BackoffEntry> PodBackoff::GetEntry(const machinery::types::NamespacedName& pod) {
  base::MutexLock l(mu_);
  auto& e = entries_[pod];
  // An entry idle past the maximum is one the walk would have dropped.
  if (!e || clock_->Now() - e->LastUpdate() > max_) {
    e = std::make_shared<BackoffEntry>(clock_, initial_);
  } else {
    e->Touch();
  }
  return e;
}

void PodBackoff::Gc() {
  base::MutexLock l(mu_);
  const auto now = clock_->Now();
  // Every failure asks for a walk; with many pods pending, walking them all
  // each time costs the square of their number. Hand-out drops an expired
  // entry itself, so a walk a second only bounds what idle entries keep.
  if (walked_ && now - last_walk_ < kWalkEvery) return;
  walked_ = true;
  last_walk_ = now;
  std::erase_if(entries_, [&](const auto& kv) {
    const auto& e = kv.second;
    return now - e->LastUpdate() > max_;
  });
}

}  // namespace unicorv::plugin::pkg::scheduler::util
