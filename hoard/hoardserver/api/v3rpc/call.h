// Per-call helpers shared by the services: the checks run before every call
// and the registry of leader-requiring streams the leader monitor cancels.
#pragma once

#include <grpcpp/grpcpp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "hoard/hoardserver/api/v3rpc/relayed_callers.h"
#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"
#include "hoard/hoardserver/api/v3rpc/util.h"
#include "hoard/hoardserver/api/v3rpc/v3server.h"

namespace unicorv::hoard::hoardserver::api::v3rpc {

using grpc::ServerContext;

inline std::optional<std::string> FirstMetadata(const grpc::ServerContextBase* ctx, std::string_view key) {
  auto range = ctx->client_metadata().equal_range(grpc::string_ref(key.data(), key.size()));
  if (range.first == range.second) return std::nullopt;
  return std::string(range.first->second.data(), range.first->second.size());
}

inline bool WantsLeader(const grpc::ServerContextBase* ctx) {
  return FirstMetadata(ctx, rpctypes::kMetadataRequireLeaderKey) == std::string(rpctypes::kMetadataHasLeader);
}

// The call's deadline on the steady clock; none when it has none (or one so
// far away that it cannot matter).
inline std::optional<std::chrono::steady_clock::time_point> CallDeadline(const grpc::ServerContextBase* ctx) {
  auto left = ctx->deadline() - base::clock::RealClock::Get().Now();
  if (left > std::chrono::hours(24 * 365)) return std::nullopt;
  return base::clock::RealClock::Get().SteadyNow() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
}

// The connection's caller: its certificate's name, else its address
// without the port.
inline base::ShareOwner ConnectionOwner(const grpc::ServerContextBase* ctx) {
  if (auto auth = ctx->auth_context()) {
    auto names = auth->FindPropertyValues("x509_common_name");
    if (!names.empty()) return {std::string(names.front().data(), names.front().size())};
  }
  std::string peer = ctx->peer();
  if (peer.starts_with("ipv4:") || peer.starts_with("ipv6:")) {
    if (auto colon = peer.rfind(':'); colon > 4) peer.resize(colon);
  }
  return {std::move(peer)};
}

// Who called, before its token is checked: for a call the client port
// relayed, the sender it registered the call's key for; else the
// connection's caller.
inline base::ShareOwner CallOwner(const grpc::ServerContextBase* ctx) {
  std::optional<std::string> key = FirstMetadata(ctx, kRelayedForKey);
  return RelayedCallers::Process().OwnerOr(key, ConnectionOwner(ctx));
}

inline CallContext MakeCallContext(const grpc::ServerContextBase* ctx, std::stop_token cancel) {
  CallContext cc{FirstMetadata(ctx, rpctypes::kMetadataTokenKey), std::move(cancel), CallDeadline(ctx)};
  // Only a token's wait for its index asks who called.
  if (cc.token) cc.owner = CallOwner(ctx);
  return cc;
}

// The server's running calls. Leader-requiring streams are cancelled by the
// leader monitor; every tracked call's stop source is requested once gRPC has
// ended the call (client cancellation, deadline, broken connection), so that
// waits inside the call end with it. A call served on a thread of its own is
// told of none of these, so PollEnded looks; it has nothing to look at
// while no call is tracked, and the first call tracked after none calls the
// OnFirstTracked hook to start the looks again. Stops are requested outside
// the lock: they may finish a call at once, and its end untracks it.
class StreamRegistry {
 public:
  // Calls served on a thread of their own track themselves, from many of
  // gRPC's threads at once: the calls are spread over shards, each with its
  // own lock. Callback calls are not tracked: gRPC tells them of their end.
  void Track(const grpc::ServerContextBase* ctx, std::stop_source cancel) {
    CallShard& sh = ShardOf(ctx);
    {
      base::MutexLock l(sh.mu);
      if (!sh.calls.insert_or_assign(ctx, std::move(cancel)).second) return;
    }
    if (tracked_.fetch_add(1) == 0 && first_tracked_) first_tracked_();
  }
  void Untrack(const grpc::ServerContextBase* ctx) {
    CallShard& sh = ShardOf(ctx);
    base::MutexLock l(sh.mu);
    if (sh.calls.erase(ctx) != 0) tracked_.fetch_sub(1, std::memory_order_acq_rel);
  }
  // Set once, before any call is tracked; runs on the tracking thread,
  // with no lock of the registry held.
  void OnFirstTracked(std::function<void()> f) { first_tracked_ = std::move(f); }
  bool AnyTracked() const { return tracked_.load() != 0; }
  void StopAllTracked() {
    std::vector<std::stop_source> stop;
    for (auto& sh : call_shards_) {
      base::MutexLock l(sh.mu);
      for (auto& [ctx, cancel] : sh.calls) stop.push_back(cancel);
    }
    for (auto& s : stop) s.request_stop();
  }
  // Requests the stop of every tracked call that gRPC has ended.
  void PollEnded() {
    std::vector<std::stop_source> stop;
    for (auto& sh : call_shards_) {
      base::MutexLock l(sh.mu);
      for (auto& [ctx, cancel] : sh.calls)
        if (ctx->IsCancelled()) stop.push_back(cancel);
    }
    for (auto& s : stop) s.request_stop();
  }

  struct Entry {
    grpc::ServerContextBase* ctx;
    std::stop_source* cancel;
    // How a call that can answer ends when the leader is lost; none: it is
    // cancelled.
    std::function<void()> leader_lost = nullptr;
  };
  void Add(Entry e) {
    base::MutexLock l(mu_);
    streams_.insert({e.ctx, e});
  }
  void Remove(grpc::ServerContextBase* ctx) {
    base::MutexLock l(mu_);
    streams_.erase(ctx);
  }
  // Ends every registered call; `leader_lost` when the monitor found the
  // leader missing, else the server stops.
  void CancelAll(bool leader_lost = false) {
    base::MutexLock l(mu_);
    for (auto& [ctx, e] : streams_) {
      if (leader_lost && e.leader_lost) {
        e.leader_lost();
        continue;
      }
      e.cancel->request_stop();
      ctx->TryCancel();
    }
    streams_.clear();
  }

 private:
  base::Mutex mu_;
  std::map<grpc::ServerContextBase*, Entry> streams_ GUARDED_BY(mu_);
  struct alignas(64) CallShard {
    base::Mutex mu;
    std::unordered_map<const grpc::ServerContextBase*, std::stop_source> calls GUARDED_BY(mu);
  };
  static constexpr size_t kCallShards = 32;
  CallShard& ShardOf(const grpc::ServerContextBase* ctx) {
    // Contexts are heap objects: the low bits carry only their alignment.
    return call_shards_[(reinterpret_cast<uintptr_t>(ctx) >> 6) % kCallShards];
  }
  std::array<CallShard, kCallShards> call_shards_;
  // Counted and read in one total order with the hook's own flag (see
  // EndedCallPoll), so that a rest and a first call never miss each other.
  std::atomic<size_t> tracked_{0};
  std::function<void()> first_tracked_;
};

// A unary call's registration; token() fires when gRPC ends the call.
class TrackedCall {
 public:
  TrackedCall(StreamRegistry* reg, ServerContext* ctx) : reg_(reg), ctx_(ctx) { reg_->Track(ctx_, cancel_); }
  ~TrackedCall() { reg_->Untrack(ctx_); }
  TrackedCall(const TrackedCall&) = delete;
  TrackedCall& operator=(const TrackedCall&) = delete;
  std::stop_token token() const { return cancel_.get_token(); }

 private:
  StreamRegistry* reg_;
  ServerContext* ctx_;
  std::stop_source cancel_;
};

// Checks every call passes first: the API must be enabled, and a call that
// asks for a leader needs one.
inline grpc::Status Precheck(V3Server* s, bool wants_leader) {
  if (!s->IsCapabilityEnabled("v3rpc")) return ToGrpcStatus(rpctypes::ErrGRPCNotCapable());
  if (wants_leader && s->Leader() == 0) return ToGrpcStatus(rpctypes::ErrGRPCNoLeader());
  return grpc::Status::OK;
}
inline grpc::Status Precheck(V3Server* s, const grpc::ServerContextBase* ctx) { return Precheck(s, WantsLeader(ctx)); }

// A streaming call's guard: the precheck, then registration with the leader
// monitor for the call's lifetime when it asked for a leader.
class StreamGuard {
 public:
  StreamGuard(V3Server* s, StreamRegistry* reg, ServerContext* ctx) : reg_(reg), ctx_(ctx) {
    status_ = Precheck(s, ctx);
    reg_->Track(ctx, cancel_);
    if (status_.ok() && WantsLeader(ctx)) {
      reg_->Add({ctx, &cancel_});
      registered_ = true;
    }
  }
  ~StreamGuard() {
    reg_->Untrack(ctx_);
    if (registered_) reg_->Remove(ctx_);
    cancel_.request_stop();
  }
  const grpc::Status& status() const { return status_; }
  std::stop_source& cancel() { return cancel_; }

 private:
  StreamRegistry* reg_;
  ServerContext* ctx_;
  std::stop_source cancel_;
  grpc::Status status_;
  bool registered_ = false;
};

}  // namespace unicorv::hoard::hoardserver::api::v3rpc
