/*
 * Collects held work in two sets under one mutex, where repeats collapse.
 */
#include "pkg/corvlet/podworkers/held_work.h"

namespace unicorv::pkg::corvlet::podworkers {

void HeldWork::HoldSync(const std::string& uid) {
  base::MutexLock l(mu_);
  held_.syncs.insert(uid);
}

void HeldWork::HoldCleanup(const std::string& uid, const std::string& container_id) {
  base::MutexLock l(mu_);
  held_.cleanups.emplace(uid, container_id);
}

HeldWork::Work HeldWork::Take() {
  base::MutexLock l(mu_);
  // Swapping under the lock puts a concurrent hold either in this batch or the next.
  return std::exchange(held_, Work{});
}

std::set<std::string> HeldWork::HeldSyncs() const {
  base::MutexLock l(mu_);
  return held_.syncs;
}

}  // namespace unicorv::pkg::corvlet::podworkers
