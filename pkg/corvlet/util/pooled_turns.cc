/*
 * Runs a consumer's turns on a shared pool, at most one queued or running at a time. Wake submits
 * a task or, if one is pending, sets again_; Run calls the turn without holding mu_ and resubmits
 * when work remains. Close waits on cv_ until scheduled_ drops.
 */
#include "pkg/corvlet/util/pooled_turns.h"

#include <optional>

#include "base/log.h"

namespace unicorv::pkg::corvlet::pooled {

Turns::Turns(base::WorkerPool& pool, std::function<bool()> turn, bool waits_on_peers)
    : pool_(pool), turn_(std::move(turn)), waits_on_peers_(waits_on_peers) {}

void Turns::Wake() {
  base::MutexLock l(mu_);
  if (closed_) return;
  if (scheduled_) {
    again_ = true;
    return;
  }
  Submit();
}

void Turns::Submit() {
  scheduled_ = true;
  again_ = false;
  // One task per consumer at most waits in the pool's queue.
  if (!pool_.TrySubmit([this] { Run(); })) {
    base::LogError("the pool refused a consumer's turn; its work waits for the next wake-up");
    scheduled_ = false;
    cv_.NotifyAll();
  }
}

void Turns::Run() {
  {
    base::MutexLock l(mu_);
    if (closed_) {
      scheduled_ = false;
      cv_.NotifyAll();
      return;
    }
    // Cleared before the turn starts, so a Wake during the turn sets it again and the check
    // afterwards submits another.
    again_ = false;
    runner_ = std::this_thread::get_id();
  }
  bool more;
  {
    std::optional<base::WorkerPool::Blocking> away;
    if (waits_on_peers_) away.emplace();
    more = turn_();
  }
  base::MutexLock l(mu_);
  runner_ = std::thread::id();
  if (!closed_ && (more || again_)) {
    Submit();
    return;
  }
  scheduled_ = false;
  cv_.NotifyAll();
}

void Turns::Close() {
  base::MutexLock l(mu_);
  closed_ = true;
  if (runner_ == std::this_thread::get_id()) return;
  cv_.Wait(l, [&]() REQUIRES(mu_) { return !scheduled_; });
}

}  // namespace unicorv::pkg::corvlet::pooled
