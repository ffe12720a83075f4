// Retry policies wrapped around store calls.
//
// The plain policy repeats a call that failed because no connection was
// available (code Unavailable, and not a store error) once the connection is
// ready again. Every repeat first waits its capped exponential back-off with
// jitter, then up to that long again for the connection to be ready. The
// pause comes first because a connection may well report ready while the
// store behind it keeps answering Unavailable: waiting for readiness alone
// would then repeat the call in a tight loop. The authentication policy
// fetches a new token when the store refused the current one, and repeats.
//
// Thread safety: policies keep no state of their own beyond the shared
// random source; any number of calls may run them at once.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <random>

#include "base/mutex.h"
#include "base/status.h"
#include "hoard/clientv3/context.h"

namespace unicorv::hoard::clientv3 {

// One attempt of a call.
using RpcFunc = std::function<base::Status(const Context&)>;
// A policy: runs attempts of one call and returns the final error.
using RetryPolicy = std::function<base::Status(const Context&, const RpcFunc&)>;

// Capped exponential back-off with full jitter: attempt n waits a uniform
// random time in [base*2^n / 2, base*2^n], never more than `cap`.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds base, std::chrono::milliseconds cap, uint64_t seed);
  std::chrono::milliseconds Delay(int attempt);

 private:
  std::chrono::milliseconds base_, cap_;
  base::Mutex mu_;
  std::mt19937_64 rng_ GUARDED_BY(mu_);
};

// Waits until the connection is ready or `max_wait` passes, whichever comes
// first, and stops early when `ctx` ends.
using ReadyWait = std::function<void(const Context& ctx, std::chrono::milliseconds max_wait)>;

// Waits `d` or until `ctx` ends; true when it ended.
using Pause = std::function<bool(const Context& ctx, std::chrono::milliseconds d)>;

// The plain policy. `client` is the client's own context (ended by Close).
// `pause` (null: Context::WaitFor) waits out each back-off delay.
RetryPolicy NewRetryPolicy(Context client, ReadyWait ready, std::shared_ptr<Backoff> backoff,
                           Pause pause = nullptr);

// The authentication policy. `refresh` fetches and installs a new token.
RetryPolicy NewAuthRetryPolicy(std::function<base::Status(const Context&)> refresh,
                               std::shared_ptr<Backoff> backoff);

}  // namespace unicorv::hoard::clientv3
