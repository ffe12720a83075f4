#include "pkg/corvlet/podworkers/work_queue.h"

#include <random>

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

base::clock::Duration Jitter(base::clock::Duration period, double factor) {
  thread_local std::mt19937_64 rng(std::random_device{}());
  std::uniform_real_distribution<double> d(0, factor);
  return period + std::chrono::duration_cast<base::clock::Duration>(period * d(rng));
}

}  // namespace unicorv::pkg::corvlet::podworkers
