// Pod work that comes while the container runtime is unhealthy, when the
// agent syncs no pods: the pods to sync and the dead containers to clean up,
// each kept once and handed back when the runtime is healthy again. Kept
// rather than left unread, so the event generator and the probes never
// wait on a full queue meanwhile.
#pragma once

#include <set>
#include <string>
#include <utility>

#include "base/mutex.h"

namespace unicorv::pkg::corvlet::podworkers {

class HeldWork {
 public:
  struct Work {
    std::set<std::string> syncs;                             // pod UIDs
    std::set<std::pair<std::string, std::string>> cleanups;  // pod UID, dead container ID
  };
  void HoldSync(const std::string& uid);
  void HoldCleanup(const std::string& uid, const std::string& container_id);
  // Everything held so far, no longer held.
  Work Take();
  std::set<std::string> HeldSyncs() const;

 private:
  mutable base::Mutex mu_;
  Work held_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::corvlet::podworkers
