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

// Adds per-call metadata; set by the client when it authenticates.
using CallDecorator = std::function<void(grpc::ClientContext&)>;

class Call {
 public:
  Call(const Context& ctx, bool wait_for_ready, const CallDecorator& decorate) {
    if (auto d = ctx.Deadline()) {
      grpc.set_deadline(base::clock::RealClock::Get().Now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            *d - Context::Clock::now()));
    }
    grpc.set_wait_for_ready(wait_for_ready);
    if (decorate) decorate(grpc);
    link_ = ctx.OnDone([this] { grpc.TryCancel(); });
  }
  // Drop the cancel link before the grpc context goes away.
  ~Call() { link_.reset(); }

  grpc::ClientContext grpc;

 private:
  std::unique_ptr<Context::Callback> link_;
};

}  // namespace unicorv::hoard::clientv3
