/*
 * Runs a call in a loop and decides after each failure whether to repeat it. Neither policy limits
 * the number of attempts: a loop ends on success, on an error it does not repeat, on a failed
 * token refresh or when a context ends. Calls sharing a Backoff share its random source, which is
 * locked for each draw.
 */
#include "hoard/clientv3/retry.h"

#include <algorithm>

#include "base/mutex.h"
#include "hoard/clientv3/errors.h"
#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"

namespace unicorv::hoard::clientv3 {

namespace rpctypes = hoardserver::api::v3rpc::rpctypes;

// Keeps 1 ms <= base_ <= cap_; a base of zero would stay zero when doubled. The cap uses base_,
// which is declared first and so is already set.
Backoff::Backoff(std::chrono::milliseconds base, std::chrono::milliseconds cap, uint64_t seed)
    : base_(std::max(base, std::chrono::milliseconds(1))), cap_(std::max(cap, base_)), rng_(seed) {}

std::chrono::milliseconds Backoff::Delay(int attempt) {
  int64_t ceiling = base_.count();
  // With base 10 and cap 200 the ceiling goes 10, 20, 40, 80, 160, 320, and the last is cut to
  // 200. Stopping there keeps a large attempt number from doubling on.
  for (int i = 0; i < attempt && ceiling < cap_.count(); ++i) ceiling *= 2;
  ceiling = std::min<int64_t>(ceiling, cap_.count());
  base::MutexLock lock(mu_);
  std::uniform_int_distribution<int64_t> dist(ceiling / 2, ceiling);
  return std::chrono::milliseconds(dist(rng_));
}

RetryPolicy NewRetryPolicy(Context client, ReadyWait ready, std::shared_ptr<Backoff> backoff,
                           Pause pause) {
  if (!pause) {
    pause = [](const Context& ctx, std::chrono::milliseconds d) { return ctx.WaitFor(d); };
  }
  return [client, ready = std::move(ready), backoff, pause = std::move(pause)](const Context& ctx,
                                                                               const RpcFunc& f) {
    for (int attempt = 0;; ++attempt) {
      base::Status err = f(ctx);
      if (err.ok()) return err;
      // The store answered: its errors are never repeated here.
      if (IsStoreError(err)) return err;
      if (err.code() != base::Code::kUnavailable) return err;
      // Wait on both contexts: the call's and the client's.
      auto [both, cancel] = Context::WithCancel(ctx);
      auto link = client.OnDone(cancel);
      const std::chrono::milliseconds delay = backoff->Delay(attempt);
      if (!pause(both, delay)) ready(both, delay);
      cancel();
      // By now `both` is cancelled in every case, so the reason is read from the two contexts
      // behind it, the call's first.
      if (base::Status e = ctx.Err(); !e.ok()) return e;
      if (base::Status e = client.Err(); !e.ok()) return e;
    }
  };
}

RetryPolicy NewAuthRetryPolicy(std::function<base::Status(const Context&)> refresh,
                               std::shared_ptr<Backoff> backoff) {
  return [refresh = std::move(refresh), backoff](const Context& ctx, const RpcFunc& f) {
    for (int attempt = 0;; ++attempt) {
      base::Status err = f(ctx);
      if (err.ok()) return err;
      if (!base::Is(err, rpctypes::kErrGRPCInvalidAuthToken)) return err;
      // The caller gets the store's refusal, not the error of the refresh.
      if (!refresh(ctx).ok()) return err;
      // A store that keeps refusing fresh tokens is asked again only after a
      // pause, never in a spin.
      if (attempt > 0 && ctx.WaitFor(backoff->Delay(attempt - 1))) return ctx.Err();
    }
  };
}

}  // namespace unicorv::hoard::clientv3
