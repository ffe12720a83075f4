// The per-zone queues of the node lifecycle controller: node names, each due
// at a time, drained in due order by a periodic pass that acts on at most as
// many names as a token bucket admits. A name stays known after it was acted
// on, so it cannot be queued again until it is removed.
//
// Thread safety: every operation may be called from any thread; Try and
// SwapLimiter are serialised by the limiter lock, taken before the queue's.
// An action run by Try must not call Try or SwapLimiter of its own queue.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "client/util/flowcontrol/throttle.h"

namespace unicorv::pkg::controller::node {

namespace clock = ::unicorv::base::clock;

struct TimedValue {
  std::string Value;
  std::any UID;  // handed back to the action untouched
  clock::Time AddedAt;
  clock::Time ProcessAt;
};

// A set of the values ever added and not yet removed, with the waiting ones
// in a heap ordered by ProcessAt.
class UniqueQueue {
 public:
  // False, changing nothing, when the value is waiting or was acted on.
  bool Add(const TimedValue& v);
  // Puts v in place of the waiting entry of its value; false when none waits.
  bool Replace(const TimedValue& v);
  // Takes the value out of the heap but keeps it known.
  bool RemoveFromQueue(const std::string& value);
  // Forgets the value; true when it was known (waiting or acted on).
  bool Remove(const std::string& value);
  // Pops the earliest entry and forgets its value.
  bool Get(TimedValue* out);
  bool Head(TimedValue* out) const;
  void Clear();
  // Waiting or acted on.
  bool Known(const std::string& value) const;

 private:
  void EraseAt(size_t i) REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::vector<TimedValue> heap_ GUARDED_BY(mu_);
  std::set<std::string> set_ GUARDED_BY(mu_);
};

// Returns done, or not done with the delay before the next try.
using ActionFunc = std::function<std::pair<bool, clock::Duration>(const TimedValue&)>;

class RateLimitedTimedQueue {
 public:
  // A token bucket of `qps` with burst 1 (a never-admitting limiter for a
  // rate that is not positive). A null clock is the real one.
  RateLimitedTimedQueue(float qps, clock::Clock* clk = nullptr);

  bool Add(const std::string& value, std::any uid);
  bool Remove(const std::string& value) { return queue_.Remove(value); }
  void Clear() { queue_.Clear(); }
  // One pass over the due values, one token each.
  void Try(const ActionFunc& fn);
  // Replaces the limiter with one of rate `qps`, carrying over the tokens
  // the old one had spent. The rate compared is the one configured here, so
  // a swap from 0 to 1 is a change (the never limiter reports 1).
  void SwapLimiter(float qps);
  float Rate() const;
  bool Head(TimedValue* out) const { return queue_.Head(out); }
  bool Known(const std::string& value) const { return queue_.Known(value); }

 private:
  std::shared_ptr<client::util::flowcontrol::RateLimiter> MakeLimiter(float qps) const;

  clock::Clock* const clock_;
  UniqueQueue queue_;
  mutable base::Mutex limiter_mu_;
  std::shared_ptr<client::util::flowcontrol::RateLimiter> limiter_ GUARDED_BY(limiter_mu_);
  float qps_ GUARDED_BY(limiter_mu_);
};

}  // namespace unicorv::pkg::controller::node
