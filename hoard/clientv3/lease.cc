#include "hoard/clientv3/lease.h"

#include <algorithm>
#include <atomic>
#include <map>

#include "base/mutex.h"
#include "base/worker_pool.h"
#include "hoard/clientv3/errors.h"
#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"

namespace unicorv::hoard::clientv3 {

namespace rpctypes = hoardserver::api::v3rpc::rpctypes;

base::Result<LeaseGrantResponse> Lease::Grant(const Context& ctx, int64_t ttl) const {
  pb::LeaseGrantRequest req;
  req.set_ttl(ttl);
  LeaseGrantResponse resp;
  RpcFunc once = [&](const Context& c) {
    Call call(c, false, r_.decorate);
    if (call.closed()) return ErrConnClosing();
    return FromGrpc(r_.stub->LeaseGrant(&call.grpc, req, &resp));
  };
  RpcFunc inner = [&](const Context& c) { return r_.plain(c, once); };
  base::Status err = Loop(ctx, [&] { return r_.auth(ctx, inner); });
  if (!err.ok()) return err;
  return resp;
}

void Lease::GrantAsync(const Context& ctx, int64_t ttl,
                       std::function<void(base::Result<LeaseGrantResponse>)> done) const {
  std::shared_ptr<LocalKV> local = r_.local ? r_.local->Get() : nullptr;
  if (!local) return done(Grant(ctx, ttl));
  auto req = std::make_shared<pb::LeaseGrantRequest>();
  req->set_ttl(ttl);
  auto out = std::make_shared<LeaseGrantResponse>();
  local->LeaseGrantAsync(ctx, req, out, [this, ctx, ttl, out, done = std::move(done)](const grpc::Status& answer) mutable {
    base::Status err = FromGrpc(answer);
    if (err.ok()) return done(std::move(*out));
    // What Grant's policies would take again (no member to answer, a member
    // without the local grant, a failure that does not halt) waits there.
    const bool again = answer.error_code() == grpc::StatusCode::UNIMPLEMENTED ||
                       (err.code() == base::Code::kUnavailable && !IsStoreError(err)) || !IsHaltErr(ctx, err);
    if (!again) return done(ToErr(ctx, err));
    auto grant = [this, ctx, ttl, done]() mutable { done(Grant(ctx, ttl)); };
    if (!base::WorkerPool::Shared().TrySubmit(grant)) done(ToErr(ctx, err));
  });
}

base::Result<LeaseRevokeResponse> Lease::Revoke(const Context& ctx, LeaseID id) const {
  pb::LeaseRevokeRequest req;
  req.set_id(id);
  LeaseRevokeResponse resp;
  RpcFunc once = [&](const Context& c) {
    Call call(c, false, r_.decorate);
    if (call.closed()) return ErrConnClosing();
    return FromGrpc(r_.stub->LeaseRevoke(&call.grpc, req, &resp));
  };
  RpcFunc inner = [&](const Context& c) { return r_.plain(c, once); };
  base::Status err = Loop(ctx, [&] { return r_.auth(ctx, inner); });
  if (!err.ok()) return err;
  return resp;
}

base::Result<LeaseTimeToLiveResponse> Lease::TimeToLive(const Context& ctx, LeaseID id,
                                                        bool keys) const {
  const pb::LeaseTimeToLiveRequest req = ToLeaseTimeToLiveRequest(id, keys);
  LeaseTimeToLiveResponse resp;
  base::Status err = Loop(ctx, [&] {
    Call call(ctx, true, r_.decorate);
    if (call.closed()) return ErrConnClosing();
    return FromGrpc(r_.stub->LeaseTimeToLive(&call.grpc, req, &resp));
  });
  if (!err.ok()) return err;
  return resp;
}

base::Status Lease::KeepAliveOnceAttempt(const Context& ctx, LeaseID id, LeaseKeepAliveResponse* resp) const {
  Call call(ctx, true, r_.decorate);
  if (call.closed()) return ErrConnClosing();
  auto stream = r_.stub->LeaseKeepAlive(&call.grpc);
  pb::LeaseKeepAliveRequest req;
  req.set_id(id);
  bool got = stream->Write(req) && stream->Read(resp);
  stream->WritesDone();
  call.grpc.TryCancel();
  base::Status s = FromGrpc(stream->Finish());
  if (got) return base::OkStatus();
  return s.ok() ? base::Unavailable("lease keep-alive stream ended") : s;
}

base::Result<LeaseKeepAliveResponse> Lease::KeepAliveOnce(const Context& ctx, LeaseID id) const {
  LeaseKeepAliveResponse resp;
  base::Status err = Loop(ctx, [&] { return KeepAliveOnceAttempt(ctx, id, &resp); });
  if (!err.ok()) return err;
  if (resp.ttl() <= 0) return rpctypes::ErrGRPCLeaseNotFound();
  return resp;
}

// Repeats `once` while its error is not halting, with a jittered back-off
// between attempts; returns the final error through ToErr.
template <typename F>
base::Status Lease::Loop(const Context& ctx, F&& once) const {
  for (int attempt = 0;; ++attempt) {
    base::Status err = once();
    if (err.ok()) return err;
    if (IsHaltErr(ctx, err)) return ToErr(ctx, err);
    if (ctx.WaitFor(r_.backoff->Delay(attempt))) return ToErr(ctx, err);
  }
}

}  // namespace unicorv::hoard::clientv3

namespace unicorv::hoard::clientv3 {

std::optional<LeaseKeepAliveResponse> KeepAliveQueue::Next() {
  base::MutexLock lock(mu_);
  cv_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || !q_.empty(); });
  if (q_.empty()) return std::nullopt;
  auto r = std::move(q_.front());
  q_.pop_front();
  return r;
}
bool KeepAliveQueue::Offer(const LeaseKeepAliveResponse& r) {
  base::MutexLock lock(mu_);
  if (closed_ || q_.size() >= kCapacity) return false;
  q_.push_back(r);
  cv_.NotifyAll();
  return true;
}
void KeepAliveQueue::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  cv_.NotifyAll();
}

// One keep-alive stream carries the renewals of every lease; sends are
// batched per 500 ms tick.
struct Lease::Keeper {
  using Clock = std::chrono::steady_clock;
  static constexpr auto kTick = std::chrono::milliseconds(500);
  static constexpr int64_t kLongestRenewedTTL = int64_t{100} * 365 * 24 * 3600;

  struct Listener {
    KeepAliveChan ch;
    // Set, with ch closed, when the listener's context ends; the keeper drops
    // it at its next pass. The callback takes no keeper lock, so ending a
    // context never waits on the keeper.
    std::atomic<bool> gone{false};
    std::unique_ptr<Context::Callback> link;
  };
  struct Record {
    std::vector<std::shared_ptr<Listener>> listeners;
    Clock::time_point deadline, next;
  };

  LeaseRemote r;
  std::chrono::milliseconds first_timeout;
  Context stop;
  std::function<void()> cancel;
  base::Mutex mu;
  std::map<LeaseID, Record> leases GUARDED_BY(mu);
  bool halted GUARDED_BY(mu) = false;
  base::Status loop_err GUARDED_BY(mu);
  // Started by the first KeepAlive: most clients never keep a lease alive,
  // and an idle keeper would hold three threads and a store stream.
  bool started GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  std::jthread recv GUARDED_BY(mu);
  std::jthread deadline GUARDED_BY(mu);

  void StartLocked() REQUIRES(mu) {
    started = true;
    recv = std::jthread([this] { RecvLoop(); });
    deadline = std::jthread([this] { DeadlineLoop(); });
  }

  void CloseRecordLocked(Record& rec) {
    for (auto& l : rec.listeners) l->ch->Close();
  }

  // Drops listeners whose context ended, and leases nobody listens to.
  void ReapLocked() REQUIRES(mu) {
    for (auto it = leases.begin(); it != leases.end();) {
      auto& ls = it->second.listeners;
      ls.erase(std::remove_if(ls.begin(), ls.end(), [](const auto& l) REQUIRES(mu) { return l->gone.load(); }),
               ls.end());
      it = ls.empty() ? leases.erase(it) : std::next(it);
    }
  }

  void Apply(const LeaseKeepAliveResponse& resp) {
    base::MutexLock lock(mu);
    auto it = leases.find(resp.id());
    if (it == leases.end()) return;
    if (resp.ttl() <= 0) {
      CloseRecordLocked(it->second);
      leases.erase(it);
      return;
    }
    auto now = Clock::now();
    // A server may grant any number of seconds; past a century the clock's
    // range would overflow and a lease that long is renewed as if a century.
    const int64_t ttl = std::min<int64_t>(resp.ttl(), kLongestRenewedTTL);
    auto due = now + std::chrono::nanoseconds(ttl * 1'000'000'000 / 3);
    it->second.deadline = now + std::chrono::seconds(ttl);
    for (auto& l : it->second.listeners) {
      if (!l->gone && l->ch->Offer(resp)) it->second.next = due;
    }
  }

  void SendLoop(const Context& stream_ctx,
                grpc::ClientReaderWriterInterface<pb::LeaseKeepAliveRequest,
                                                  pb::LeaseKeepAliveResponse>* s) {
    while (!stream_ctx.WaitFor(kTick)) {
      std::vector<LeaseID> due;
      {
        base::MutexLock lock(mu);
        ReapLocked();
        auto now = Clock::now();
        for (auto& [id, rec] : leases)
          if (rec.next < now) due.push_back(id);
      }
      for (LeaseID id : due) {
        pb::LeaseKeepAliveRequest req;
        req.set_id(id);
        if (!s->Write(req)) return;
      }
    }
  }

  void RecvLoop() {
    base::Status err;
    for (int attempt = 0;; ++attempt) {
      auto [sctx, scancel] = Context::WithCancel(stop);
      Call call(sctx, /*wait_for_ready=*/true, r.decorate);
      if (call.closed()) {
        err = ErrConnClosing();
        break;
      }
      auto stream = r.stub->LeaseKeepAlive(&call.grpc);
      std::jthread sender([&, sctx = sctx] { SendLoop(sctx, stream.get()); });
      pb::LeaseKeepAliveResponse resp;
      bool got = false;
      while (stream->Read(&resp)) {
        got = true;
        Apply(resp);
      }
      scancel();
      sender.join();
      err = FromGrpc(stream->Finish());
      if (err.ok()) err = base::Unavailable("lease keep-alive stream ended");
      if (IsHaltErr(stop, err)) break;
      if (got) attempt = 0;
      // A store that keeps dropping the stream is asked again after a pause.
      if (stop.WaitFor(r.backoff->Delay(attempt))) {
        err = stop.Err();
        break;
      }
    }
    base::MutexLock lock(mu);
    halted = true;
    loop_err = err;
    for (auto& [id, rec] : leases) CloseRecordLocked(rec);
    leases.clear();
  }

  void DeadlineLoop() {
    while (!stop.WaitFor(std::chrono::seconds(1))) {
      base::MutexLock lock(mu);
      auto now = Clock::now();
      for (auto it = leases.begin(); it != leases.end();) {
        if (it->second.deadline < now) {
          CloseRecordLocked(it->second);
          it = leases.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
};

Lease::Lease(LeaseRemote r, std::chrono::milliseconds first_timeout)
    : r_(r), k_(std::make_shared<Keeper>()) {
  k_->r = std::move(r);
  k_->first_timeout = first_timeout;
  std::tie(k_->stop, k_->cancel) = Context::WithCancel(Context());
}

Lease::~Lease() { Close(); }

void Lease::Close() {
  k_->cancel();
  std::jthread recv, deadline;
  {
    base::MutexLock lock(k_->mu);
    k_->closed = true;
    recv = std::move(k_->recv);
    deadline = std::move(k_->deadline);
  }
  if (recv.joinable()) recv.join();
  if (deadline.joinable()) deadline.join();
}

std::pair<KeepAliveChan, base::Status> Lease::KeepAlive(const Context& ctx, LeaseID id) {
  auto ch = std::make_shared<KeepAliveQueue>();
  base::MutexLock lock(k_->mu);
  if (k_->closed && !k_->halted) {
    // Closed before any keep-alive ran: the machinery halts as if it had.
    k_->halted = true;
    k_->loop_err = k_->stop.Err();
  }
  if (k_->halted) {
    ch->Close();
    base::Status why = k_->loop_err;
    if (why.ok()) return {ch, ErrKeepAliveHalted()};
    return {ch, base::Status(kErrKeepAliveHalted, std::string(kErrKeepAliveHalted.message()) + ": " + why.message())};
  }
  if (!k_->started) k_->StartLocked();
  auto [it, fresh] = k_->leases.try_emplace(id);
  if (fresh) {
    it->second.deadline = Keeper::Clock::now() + k_->first_timeout;
    it->second.next = Keeper::Clock::now();
  }
  auto listener = std::make_shared<Keeper::Listener>();
  listener->ch = ch;
  it->second.listeners.push_back(listener);
  // When the caller's context ends, only this listener leaves; the lease
  // stays kept alive for the others. Armed while holding the lock so the
  // keeper cannot drop the listener before its link is set; the callback
  // itself takes no keeper lock.
  std::weak_ptr<Keeper::Listener> wl = listener;
  listener->link = ctx.OnDone([wl] {
    if (auto l = wl.lock()) {
      l->gone = true;
      l->ch->Close();
    }
  });
  return {ch, base::OkStatus()};
}

}  // namespace unicorv::hoard::clientv3
