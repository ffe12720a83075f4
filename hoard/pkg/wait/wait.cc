/*
 * Lets callers wait for an index to be reached. Wait either sees the index already triggered or
 * stores its notifier before Trigger scans, since both hold mu_.
 */
#include "hoard/pkg/wait/wait.h"

#include "base/log.h"
#include "base/mutex.h"

namespace unicorv::hoard::pkg::wait {

void DuplicateID(uint64_t id) { base::LogFatal("dup id {:x}", id); }

std::shared_ptr<Notifier<>> TimeList::Wait(uint64_t index) {
  base::MutexLock lock(mu_);
  if (last_trigger_ >= index) {
    static const std::shared_ptr<Notifier<>> fired = [] {
      auto n = std::make_shared<Notifier<>>();
      n->Deliver(std::nullopt);
      return n;
    }();
    return fired;
  }
  auto& n = m_[index];
  if (!n) n = std::make_shared<Notifier<>>();
  return n;
}

void TimeList::Trigger(uint64_t index) {
  base::MutexLock lock(mu_);
  last_trigger_ = index;
  // The map is ordered by index, so the scan ends at the first waiter above it.
  for (auto it = m_.begin(); it != m_.end() && it->first <= index;) {
    it->second->Deliver(std::nullopt);
    it = m_.erase(it);
  }
}

}  // namespace unicorv::hoard::pkg::wait
