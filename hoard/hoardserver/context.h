// A request's context as the store server takes it (cancellation, deadline,
// the caller's token), the completion an asynchronous request ends with,
// and the wait of the blocking forms on the asynchronous ones.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/executor.h"
#include "base/mutex.h"
#include "base/shares.h"
#include "base/status.h"
#include "hoard/raft/node.h"

namespace unicorv::hoard::hoardserver {

// A request's cancellation and deadline, and the caller's auth token.
struct Context : raft::Context {
  Context() = default;
  Context(const raft::Context& c, std::optional<std::string> token = std::nullopt)  // NOLINT: implicit
      : raft::Context(c), auth_token(std::move(token)) {}
  explicit Context(std::stop_token st) : raft::Context(std::move(st)) {}
  static Context WithTimeout(raft::Context::Clock::duration d, std::optional<std::string> token = std::nullopt) {
    return Context(raft::Context::WithTimeout(d), std::move(token));
  }
  std::optional<std::string> auth_token;  // the "token" metadata value
  // The server's own proposals (expired-lease revocations) run as root, so
  // that authentication cannot keep expired leases alive. Never set from a
  // client's request.
  bool as_server = false;
  // Where a proposal's answer is made: the caller's own loop (the
  // connection that took the request), so the apply stage only hands it
  // over and the request is freed on the thread that made it. Unset: the
  // answer workers make it.
  std::shared_ptr<base::Executor> answer_on;
  // Who the caller is before its token is checked (its certificate name,
  // else its address): whose share a wait for the token's index takes.
  base::ShareOwner owner;
};

// The answer of an asynchronous request operation. It runs exactly once, on
// whichever thread ends the request: the caller's (before the operation
// returns), the apply worker's, the read loop's, the time-out thread's or the
// one that cancels or stops. It must not block.
template <typename T>
using Completion = std::function<void(base::Result<T>)>;

namespace internal {

// Waits for an asynchronous operation; it ends by itself (deadline,
// cancellation or stop), so the wait needs no limit of its own.
template <typename R, typename Start>
R Await(Start&& start) {
  struct Slot {
    base::Mutex mu;
    base::CondVar cv;
    std::optional<R> r GUARDED_BY(mu);
  };
  auto slot = std::make_shared<Slot>();
  start([slot](R r) {
    base::MutexLock lock(slot->mu);
    slot->r.emplace(std::move(r));
    slot->cv.NotifyOne();
  });
  base::MutexLock lock(slot->mu);
  while (!slot->r.has_value()) slot->cv.Wait(lock);
  return std::move(*slot->r);
}

}  // namespace internal

}  // namespace unicorv::hoard::hoardserver
