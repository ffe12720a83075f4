// Per-key exponential back-off: each key's delay starts at an initial value,
// doubles with every Next up to a maximum, and starts over after a quiet
// period longer than twice the maximum.
//
// Thread safety: every operation holds the one lock for its whole run.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/mutex.h"
#include "base/clock/clock.h"
#include "base/thread_annotations.h"

namespace unicorv::client::util::flowcontrol {

using base::clock::Duration;
using base::clock::Time;

class Backoff {
 public:
  // `clock` (null: the real one) must outlive the back-off.
  Backoff(Duration initial, Duration max, base::clock::Clock* clock = nullptr);

  // The key's current delay; 0 without an entry.
  Duration Get(const std::string& key);
  // Advances the key's delay; its last update becomes the clock's now.
  void Next(const std::string& key, Time event_time);
  void Reset(const std::string& key);
  void DeleteEntry(const std::string& key) { Reset(key); }
  // Whether now - event_time is still within the key's delay.
  bool IsInBackOffSince(const std::string& key, Time event_time);
  // Whether event_time - last update is still within the key's delay.
  bool IsInBackOffSinceUpdate(const std::string& key, Time event_time);
  // Drops entries last updated more than twice the maximum ago.
  void GC();

  base::clock::Clock* clock() const { return clock_; }

 private:
  struct Entry {
    Duration backoff;
    Time last_update;
  };
  bool Expired(const Entry& e, Time event_time) const { return event_time - e.last_update > 2 * max_; }

  base::clock::Clock* clock_;
  const Duration initial_, max_;
  base::Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace unicorv::client::util::flowcontrol
