// One gRPC call bounded by a Context: the deadline carries over, ending the
// context cancels the call, and the client's per-call metadata (the token)
// is attached. Internal to the client.
#pragma once

#include <grpcpp/client_context.h>

#include <functional>
#include <memory>

#include "base/clock/clock.h"
#include "hoard/clientv3/context.h"
#include "hoard/clientv3/errors.h"

namespace unicorv::hoard::clientv3 {

// Adds per-call metadata (the token when the client authenticates);
// false when the call must not go out at all: its client was closed.
using CallDecorator = std::function<bool(grpc::ClientContext&)>;

class Call {
 public:
  Call(const Context& ctx, bool wait_for_ready, const CallDecorator& decorate) {
    if (auto d = ctx.Deadline()) {
      grpc.set_deadline(base::clock::RealClock::Get().Now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            *d - Context::Clock::now()));
    }
    grpc.set_wait_for_ready(wait_for_ready);
    if (decorate && !decorate(grpc)) {
      closed_ = true;
      return;
    }
    link_ = ctx.OnDone([this] { grpc.TryCancel(); });
  }
  // Drop the cancel link before the grpc context goes away.
  ~Call() { link_.reset(); }

  // The client was closed: the call fails with ErrConnClosing and sends
  // nothing (the caller checks before it calls the stub).
  bool closed() const { return closed_; }

  grpc::ClientContext grpc;

 private:
  bool closed_ = false;
  std::unique_ptr<Context::Callback> link_;
};

}  // namespace unicorv::hoard::clientv3
