/*
 * Picks exited containers to delete and hands their IDs to one background worker.
 * DeleteContainersInPod chooses and queues on the caller's thread, while Work takes IDs off one at
 * a time and calls the runtime with mu_ released, so a slow deletion does not hold up a caller.
 */
#include "pkg/corvlet/podworkers/container_deletor.h"

#include <algorithm>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/util/wait/periodic.h"

namespace unicorv::pkg::corvlet::podworkers {

std::vector<container::ContainerStatusPtr> GetContainersToDeleteInPod(const std::string& filter_id,
                                                                      const container::PodStatus& status, int keep) {
  container::ContainerStatusPtr found;
  if (!filter_id.empty()) {
    for (const auto& c : status.ContainerStatuses) {
      if (c && c->ID.ID == filter_id) found = c;
    }
    if (!found) {
      base::LogWarning("Container {} not found in pod's containers", base::strings::Quote(filter_id));
      return {};
    }
  }
  std::vector<container::ContainerStatusPtr> candidates;
  for (const auto& c : status.ContainerStatuses) {
    if (!c || c->State != container::kContainerStateExited) continue;
    // The filter ID only leads to a name: instances sharing it are candidates, and the named
    // container itself may still be running.
    if (found && c->Name != found->Name) continue;
    candidates.push_back(c);
  }
  if (static_cast<int>(candidates.size()) <= keep) return {};
  // Newest first, so the first `keep` are spared: creation times 1, 3, 2 with keep 1 sort to 3, 2,
  // 1, and 2 and 1 are returned.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a->CreatedAt > b->CreatedAt; });
  return {candidates.begin() + keep, candidates.end()};
}

PodContainerDeletor::PodContainerDeletor(container::Runtime* runtime, int keep)
    : runtime_(runtime),
      keep_(std::max(keep, 1)),
      // Its deletions wait on the runtime.
      worker_(machinery::util::wait::PeriodicPool(), [this] { return Work(); }, true) {}

PodContainerDeletor::~PodContainerDeletor() {
  {
    // Set before Close so that Work stops at its next look instead of emptying the queue; the lock
    // is dropped first because Work needs it to see this.
    base::MutexLock l(mu_);
    stopping_ = true;
  }
  worker_.Close();
}

void PodContainerDeletor::DeleteContainersInPod(const std::string& filter_id, const container::PodStatus& status,
                                                bool remove_all) {
  for (const auto& c : GetContainersToDeleteInPod(filter_id, status, remove_all ? 0 : keep_)) {
    base::MutexLock l(mu_);
    // An ID being deleted has already left the queue and takes no room. Newer instances are queued
    // first, so the oldest are the ones dropped.
    if (queue_.size() >= kContainerDeletorRoom) {
      base::LogWarning("Failed to issue the request to remove container {}", c->ID.String());
      continue;
    }
    queue_.push_back(c->ID);
    worker_.Wake();
  }
}

bool PodContainerDeletor::Work() {
  for (;;) {
    container::ContainerID id;
    {
      base::MutexLock l(mu_);
      if (stopping_ || queue_.empty()) return false;
      id = queue_.front();
      queue_.pop_front();
    }
    (void)runtime_->DeleteContainer(id);
  }
}

}  // namespace unicorv::pkg::corvlet::podworkers
