#include "hoard/clientv3/errors.h"

#include <chrono>

#include "base/clock/clock.h"
#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"

namespace unicorv::hoard::clientv3 {

namespace rpctypes = hoardserver::api::v3rpc::rpctypes;

base::Status FromGrpc(const grpc::Status& s) {
  if (s.ok()) return base::OkStatus();
  int code = s.error_code();
  if (code < 0 || code > 16) code = static_cast<int>(base::Code::kUnknown);
  return rpctypes::FromWire(static_cast<base::Code>(code), s.error_message());
}

bool IsStoreError(const base::Status& err) {
  return !err.ok() && rpctypes::Error(err).has_value();
}

namespace {

// How far apart the call's deadline and its context's may fire: the call's
// is the context's own, carried over to the platform's clock.
constexpr std::chrono::milliseconds kDeadlineSkew{50};

// A call whose deadline passed may come back an instant before its context
// ends by the same deadline; waits (that instant at most) for the context.
void AwaitOwnDeadline(const Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline || ctx.Done()) return;
  auto left = *deadline - base::clock::RealClock::Get().SteadyNow();
  if (left < kDeadlineSkew) ctx.WaitFor(left + kDeadlineSkew);
}

}  // namespace

bool IsHaltErr(const Context& ctx, const base::Status& err) {
  if (ctx.Done()) return true;
  if (err.ok()) return false;
  return err.code() != base::Code::kUnavailable && err.code() != base::Code::kInternal;
}

base::Status ToErr(const Context& ctx, const base::Status& err) {
  if (err.ok()) return err;
  if (IsStoreError(err)) return err;
  switch (err.code()) {
    case base::Code::kCancelled:
    case base::Code::kDeadlineExceeded: {
      if (err.code() == base::Code::kDeadlineExceeded) AwaitOwnDeadline(ctx);
      base::Status c = ctx.Err();
      return c.ok() ? err : c;
    }
    case base::Code::kFailedPrecondition:
      return ErrConnClosing();
    case base::Code::kUnavailable:
      return ErrNoEndpoints();
    default:
      return err;
  }
}

}  // namespace unicorv::hoard::clientv3
