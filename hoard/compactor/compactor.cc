/*
 * Runs a background loop that records one store revision per check interval and compacts at an old
 * one when a full retention has passed. Starting launches the thread and stopping joins it. The
 * loop alone touches the sample list, so the mutex guards just the pause flag.
 */
#include "hoard/compactor/compactor.h"


#include "base/log.h"
#include "base/mutex.h"
#include "hoard/mvcc/errors.h"

namespace unicorv::hoard::compactor {
base::Result<std::unique_ptr<Periodic>> Periodic::New(int period_in_hour, RevGetter* rg,
                                                      Compactable* c, compactor::Clock* clock) {
  // A retention below one hour would index past the end of the samples.
  if (period_in_hour <= 0) {
    return base::InvalidArgument("compactor: retention must be a positive number of hours");
  }
  return std::unique_ptr<Periodic>(new Periodic(period_in_hour, rg, c, clock));
}

// The stop has to happen here, while the members the loop uses still exist and OnStop still
// dispatches to this class.
Periodic::~Periodic() { StopAndJoin(); }

base::Status Periodic::OnStart() {
  loop_ = std::thread([this] { Loop(StopToken()); });
  return base::OkStatus();
}

// The loop's sleep and a running compaction watch the stop token.
base::Status Periodic::OnStop() {
  if (loop_.joinable()) loop_.join();
  return base::OkStatus();
}

void Periodic::Pause() {
  base::MutexLock lock(mu_);
  paused_ = true;
}

void Periodic::Resume() {
  base::MutexLock lock(mu_);
  paused_ = false;
}

bool Periodic::Paused() {
  base::MutexLock lock(mu_);
  return paused_;
}

void Periodic::Loop(std::stop_token st) {
  auto last = clock_->SteadyNow();
  const auto period = std::chrono::hours(period_in_hour_);
  for (;;) {
    revs_.push_back(rg_->Rev());
    if (!clock_->Sleep(kCheckInterval, st)) return;
    if (Paused()) continue;
    if (clock_->SteadyNow() - last < period) continue;
    // Twelve five-minute samples make an hour: with a retention of 1, the twelfth check takes
    // index 0, the sample from the start. After failures or a pause the list is longer, so 21
    // samples give index 9 and the target moves forward.
    const long i = static_cast<long>(revs_.size()) - period_in_hour_ * 12;
    if (i < 0) continue;
    const int64_t rev = revs_[i];
    if (rev < 0) continue;
    base::LogInfo("Starting auto-compaction at revision {}", rev);
    base::Status s = c_->Compact(st, CompactionRequest{rev, false});
    if (s.ok() || base::Is(s, mvcc::kErrCompacted)) {
      revs_.clear();
      last = clock_->SteadyNow();
      base::LogInfo("Finished auto-compaction at revision {}", rev);
    } else {
      base::LogInfo("Failed auto-compaction at revision {} ({})", rev, s.message());
      base::LogInfo("Retry after {}", "5m0s");
    }
  }
}

}  // namespace unicorv::hoard::compactor
