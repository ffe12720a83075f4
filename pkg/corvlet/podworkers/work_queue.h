// Pod UIDs with the time each is due for its next sync; the sync loop takes
// the due ones.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"

namespace unicorv::pkg::corvlet::podworkers {

class WorkQueue {
 public:
  explicit WorkQueue(const base::clock::PassiveClock& clock) : clock_(clock) {}
  // Replaces the UID's due time.
  void Enqueue(const std::string& uid, base::clock::Duration delay);
  // The UIDs due strictly before now, removed from the queue.
  std::vector<std::string> GetWork();

 private:
  const base::clock::PassiveClock& clock_;
  base::Mutex mu_;
  std::map<std::string, base::clock::Time> due_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::corvlet::podworkers
