// The idle time-out of a session over a LoopWebSocket: no traffic either
// way for that long aborts the connection. A clock timer measures it, but
// the check runs on the connection's loop, so no thread watches the
// session and the owner's state is only read there.
//
// Thread safety: every call from any thread; the check on the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "base/clock/clock.h"
#include "base/http/ready.h"
#include "base/http/websocket_loop.h"
#include "base/mutex.h"

namespace unicorv::base::http {

class LoopIdleWatch {
 public:
  // What a check asks the owner: the connection while the session runs,
  // null once it ended.
  using Live = std::function<std::shared_ptr<LoopWebSocket>()>;

  LoopIdleWatch() = default;
  LoopIdleWatch(const LoopIdleWatch&) = delete;
  LoopIdleWatch& operator=(const LoopIdleWatch&) = delete;
  ~LoopIdleWatch() { Stop(); }

  // Counts from now; a zero `idle` watches nothing. `owner` holds this
  // watch (after the connection, so the timer goes first): a check runs
  // only while it lives. `ready` is the connection's.
  void Start(ReadyConn* ready, std::chrono::milliseconds idle, std::weak_ptr<const void> owner, Live live);
  // Traffic: the idle time starts again. Cheap enough for every message.
  void Touch() { last_.store(clock::RealClock::Get().SteadyNow(), std::memory_order_relaxed); }
  // Drops the timer; a check already posted still asks the owner first.
  void Stop();

 private:
  void Arm(std::chrono::milliseconds left);
  void Check();

  ReadyConn* ready_ = nullptr;  // set by Start
  std::chrono::milliseconds idle_{0};
  std::weak_ptr<const void> owner_;
  Live live_;
  std::atomic<clock::SteadyTime> last_{};
  base::Mutex mu_;
  std::unique_ptr<clock::Timer> timer_ GUARDED_BY(mu_);
};

}  // namespace unicorv::base::http
