// Per-pod back-off of the scheduler's retries: each pod's delay doubles with
// every failed attempt up to a cap, and at most one delayed retry per pod is
// waiting at a time. Entries idle for longer than the cap are dropped.
//
//   PodBackoff b(clock, std::chrono::seconds(1), std::chrono::seconds(60));
//   b.Gc();
//   if (!b.GetEntry({ns, name})->TryWait(b.MaxDuration(), stop)) { /* already waiting */ }
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "machinery/types/types.h"

namespace unicorv::plugin::pkg::scheduler::util {

using base::clock::Duration;

class BackoffEntry {
 public:
  BackoffEntry(std::shared_ptr<base::clock::Clock> clock, Duration initial);

  // False at once when another wait on this entry is under way; otherwise
  // sleeps the current delay (doubled for the next wait, at most `cap`) and
  // returns true, also when `stop` cut the sleep short.
  bool TryWait(Duration cap, std::stop_token stop = {});
  // TryWait in two steps, for a wait without a thread: the delay to wait
  // (doubled for the next wait, at most `cap`), nullopt when another wait
  // on this entry is under way; End once the delay is over.
  std::optional<Duration> Begin(Duration cap);
  void End();

  // The delay the next wait will use.
  Duration Backoff() const;
  bool InFlight() const { return in_flight_.load(); }

 private:
  friend class PodBackoff;
  void Touch();
  base::clock::Time LastUpdate() const;
  // The entry with its fields' names, for the log.
  std::string Describe() const;

  std::shared_ptr<base::clock::Clock> clock_;
  mutable base::Mutex mu_;
  Duration backoff_ GUARDED_BY(mu_);
  base::clock::Time last_update_ GUARDED_BY(mu_);
  std::atomic<bool> in_flight_{false};
};

class PodBackoff {
 public:
  PodBackoff(std::shared_ptr<base::clock::Clock> clock, Duration initial, Duration max);

  // The pod's entry, made with the initial delay when absent; marks it used now.
  std::shared_ptr<BackoffEntry> GetEntry(const machinery::types::NamespacedName& pod);
  // Drops the entries not handed out for more than the maximum (at most one
  // walk a second); the pod's next failure then starts again at the initial
  // delay, as GetEntry also sees to for an expired entry not yet dropped.
  void Gc();
  Duration MaxDuration() const { return max_; }

 private:
  std::shared_ptr<base::clock::Clock> clock_;
  const Duration initial_;
  const Duration max_;
  static constexpr Duration kWalkEvery = std::chrono::seconds(1);

  base::Mutex mu_;
  std::map<machinery::types::NamespacedName, std::shared_ptr<BackoffEntry>> entries_ GUARDED_BY(mu_);
  bool walked_ GUARDED_BY(mu_) = false;
  base::clock::Time last_walk_ GUARDED_BY(mu_);
};

}  // namespace unicorv::plugin::pkg::scheduler::util
