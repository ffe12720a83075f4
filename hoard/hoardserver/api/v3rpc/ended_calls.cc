#include "hoard/hoardserver/api/v3rpc/ended_calls.h"

#include <stop_token>
#include <utility>

namespace unicorv::hoard::hoardserver::api::v3rpc {

EndedCallPoll::EndedCallPoll(StreamRegistry* reg, base::clock::Duration period, base::clock::Clock* clock,
                             base::WorkerPool* pool)
    : reg_(reg), period_(period), clock_(clock), pool_(pool) {
  reg_->OnFirstTracked([this] { WakeIfResting(); });
}

EndedCallPoll::~EndedCallPoll() { Stop(); }

void EndedCallPoll::Start() {
  auto loop = std::make_unique<pkg::wait::Periodic>(
      [this](std::stop_token) {
        reg_->PollEnded();
        return true;
      },
      pkg::wait::Periodic::Options{.period = period_,
                                   .pause = [this] { return NextPause(); },
                                   .now = false,
                                   .first = base::clock::Duration::max(),
                                   .clock = clock_,
                                   .pool = pool_});
  base::MutexLock l(mu_);
  loop_ = std::move(loop);
  rests_ = true;
  // Calls tracked before the loop was there woke nothing.
  if (reg_->AnyTracked() && rests_.exchange(false)) loop_->Wake();
}

void EndedCallPoll::Stop() {
  std::unique_ptr<pkg::wait::Periodic> loop;
  {
    base::MutexLock l(mu_);
    loop = std::move(loop_);
  }
  loop.reset();  // outside the lock: waits for a pass under way
}

void EndedCallPoll::WakeIfResting() {
  if (!rests_.exchange(false)) return;
  base::MutexLock l(mu_);
  if (loop_) loop_->Wake();
}

// The flag goes up before the count is read, and a call is counted before
// its wake reads the flag: one of the two sees the other.
base::clock::Duration EndedCallPoll::NextPause() {
  rests_ = true;
  if (!reg_->AnyTracked()) return base::clock::Duration::max();
  rests_ = false;
  return period_;
}

}  // namespace unicorv::hoard::hoardserver::api::v3rpc
