#include "pkg/corvlet/podworkers/work_queue.h"

namespace unicorv::pkg::corvlet::podworkers {

void WorkQueue::Enqueue(const std::string& uid, base::clock::Duration delay) {
  base::MutexLock l(mu_);
  due_[uid] = clock_.Now() + delay;
}

std::vector<std::string> WorkQueue::GetWork() {
  base::MutexLock l(mu_);
  auto now = clock_.Now();
  std::vector<std::string> out;
  for (auto it = due_.begin(); it != due_.end();) {
    // Due strictly before now: one due this very instant waits a call.
    if (it->second < now) {
      out.push_back(it->first);
      it = due_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace unicorv::pkg::corvlet::podworkers
