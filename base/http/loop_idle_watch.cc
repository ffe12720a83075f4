#include "base/http/loop_idle_watch.h"

#include <string>
#include <utility>

#include "base/status.h"

namespace unicorv::base::http {

void LoopIdleWatch::Start(ReadyConn* ready, std::chrono::milliseconds idle, std::weak_ptr<const void> owner,
                          Live live) {
  ready_ = ready;
  idle_ = idle;
  owner_ = std::move(owner);
  live_ = std::move(live);
  Touch();
  if (idle_.count() > 0) Arm(idle_);
}

void LoopIdleWatch::Stop() {
  base::MutexLock l(mu_);
  timer_.reset();
}

void LoopIdleWatch::Arm(std::chrono::milliseconds left) {
  base::MutexLock l(mu_);
  // The timer's function runs under the clock's lock: it only hands the
  // check to the loop, whose connection outlives the timer (the owner's
  // members' order).
  timer_ = clock::RealClock::Get().AfterFunc(left, [this, ready = ready_, owner = owner_] {
    ready->Post([this, owner] {
      if (auto keep = owner.lock()) Check();
    });
  });
}

// On the loop.
void LoopIdleWatch::Check() {
  std::shared_ptr<LoopWebSocket> ws = live_();
  if (!ws) return;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(last_.load(std::memory_order_relaxed) + idle_ -
                                                           clock::RealClock::Get().SteadyNow());
  if (left.count() > 0) return Arm(left);
  ws->Abort(base::DeadlineExceeded("the connection was idle for " + std::to_string(idle_.count()) + " ms"));
}

}  // namespace unicorv::base::http
