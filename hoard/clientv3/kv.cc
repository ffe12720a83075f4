/*
 * Turns each key-space operation into a request and sends it either to the store member in this
 * process or over the gRPC stub. Each call goes through Send, which applies the retry policies to
 * single attempts. Above that, Do, GetIndex and CommitTxn repeat reads after a pause until they
 * succeed, meet a halting error or the context ends, while writes return at once. Txn gathers its
 * clauses into one request under its mutex, notes whether any operation writes, and hands it to
 * CommitTxn or, asynchronously, to the local member.
 */
#include "hoard/clientv3/kv.h"

#include "base/log.h"
#include "base/mutex.h"
#include "base/worker_pool.h"
#include "hoard/clientv3/errors.h"

namespace unicorv::hoard::clientv3 {

template <typename F>
base::Status KV::Send(const Context& ctx, bool write, F&& attempt) const {
  // The wrappers hold references to locals of this call, so the policies have to finish with them
  // before they return. An attempt uses the context the policy passes in, not ctx.
  RpcFunc once = [&](const Context& c) { return attempt(c); };
  if (!write) return r_.auth(ctx, once);
  RpcFunc inner = [&](const Context& c) { return r_.plain(c, once); };
  return r_.auth(ctx, inner);
}

base::Status KV::SendOnce(const Context& ctx, const Op& op, OpResponse* out) const {
  switch (op.t) {
    case OpType::kRange: {
      auto req = op.ToRangeRequest();
      auto resp = std::make_shared<GetResponse>();
      base::Status s = Send(ctx, false, [&](const Context& c) {
        // The route is looked up in each attempt, so a repeat goes over the connection if the
        // member has stopped in between.
        if (auto local = Local()) return FromGrpc(local->Range(c, req, resp.get()));
        // Reads wait for a connection to become ready; writes pass false and fail fast, leaving
        // the repeat to the plain policy.
        Call call(c, /*wait_for_ready=*/true, r_.decorate);
        if (call.closed()) return ErrConnClosing();
        return FromGrpc(r_.stub->Range(&call.grpc, req, resp.get()));
      });
      // Set on success only, so a failed call leaves out untouched.
      if (s.ok()) out->get = resp;
      return s;
    }
    case OpType::kPut: {
      pb::PutRequest req = op.ToRequestOp().request_put();
      auto resp = std::make_shared<PutResponse>();
      base::Status s = Send(ctx, true, [&](const Context& c) {
        if (auto local = Local()) return FromGrpc(local->Put(c, req, resp.get()));
        Call call(c, false, r_.decorate);
        if (call.closed()) return ErrConnClosing();
        return FromGrpc(r_.stub->Put(&call.grpc, req, resp.get()));
      });
      if (s.ok()) out->put = resp;
      return s;
    }
    case OpType::kDeleteRange: {
      pb::DeleteRangeRequest req = op.ToRequestOp().request_delete_range();
      auto resp = std::make_shared<DeleteResponse>();
      base::Status s = Send(ctx, true, [&](const Context& c) {
        if (auto local = Local()) return FromGrpc(local->DeleteRange(c, req, resp.get()));
        Call call(c, false, r_.decorate);
        if (call.closed()) return ErrConnClosing();
        return FromGrpc(r_.stub->DeleteRange(&call.grpc, req, resp.get()));
      });
      if (s.ok()) out->del = resp;
      return s;
    }
    default:
      // Transactions don't come through here. No return follows, so this relies on LogFatal not
      // coming back.
      base::LogFatal("Unknown op");
  }
}

bool KV::Pause(const Context& ctx, int attempt) const {
  // WaitFor returns true when the context ended during the wait, hence the negation.
  return !ctx.WaitFor(r_.backoff->Delay(attempt));
}

base::Result<OpResponse> KV::Do(const Context& ctx, const Op& op) const {
  for (int attempt = 0;; ++attempt) {
    OpResponse resp;
    base::Status err = SendOnce(ctx, op, &resp);
    if (err.ok()) return resp;
    // A put that fails with Unavailable is not halting, but returns here as ErrNoEndpoints; a get
    // with the same error goes on to the pause. The number of repeats has no limit but the
    // context.
    if (IsHaltErr(ctx, err) || op.t != OpType::kRange) return ToErr(ctx, err);
    // Maps the error of the last attempt, so a context that ends during the pause after
    // Unavailable still gives ErrNoEndpoints.
    if (!Pause(ctx, attempt)) return ToErr(ctx, err);
  }
}

base::Result<GetResponse> KV::Get(const Context& ctx, const std::string& key,
                                  const OpOptions& opts) const {
  UNICORV_ASSIGN_OR_RETURN(OpResponse r, Do(ctx, OpGet(key, opts)));
  // Do sets this member whenever a range succeeds, so it is not null here.
  return std::move(*r.get);
}
base::Result<KeyRevisions> KV::GetIndex(const Context& ctx, const std::string& key,
                                        const OpOptions& opts) const {
  const auto req = OpGet(key, opts).ToRangeRequest();
  for (int attempt = 0;; ++attempt) {
    // Looked up again each round: if the member goes away between repeats, the result becomes
    // Unimplemented. The pointer keeps the member's object alive during Send.
    auto local = Local();
    if (!local) return base::Unimplemented("the store member is not in this process");
    KeyRevisions resp;
    base::Status err = Send(ctx, false, [&](const Context& c) { return FromGrpc(local->RangeIndex(c, req, &resp)); });
    if (err.ok()) return resp;
    if (IsHaltErr(ctx, err)) return ToErr(ctx, err);
    if (!Pause(ctx, attempt)) return ToErr(ctx, err);
  }
}
base::Result<PutResponse> KV::Put(const Context& ctx, const std::string& key,
                                  const std::string& val, const OpOptions& opts) const {
  UNICORV_ASSIGN_OR_RETURN(OpResponse r, Do(ctx, OpPut(key, val, opts)));
  return std::move(*r.put);
}
base::Result<DeleteResponse> KV::Delete(const Context& ctx, const std::string& key,
                                        const OpOptions& opts) const {
  UNICORV_ASSIGN_OR_RETURN(OpResponse r, Do(ctx, OpDelete(key, opts)));
  return std::move(*r.del);
}

base::Result<CompactResponse> KV::Compact(const Context& ctx, int64_t rev) const {
  pb::CompactionRequest req;
  req.set_revision(rev);
  req.set_physical(false);
  CompactResponse resp;
  // Sent over the stub even when a local member exists, and not repeated at this level.
  base::Status s = Send(ctx, true, [&](const Context& c) {
    Call call(c, false, r_.decorate);
    if (call.closed()) return ErrConnClosing();
    return FromGrpc(r_.stub->Compact(&call.grpc, req, &resp));
  });
  if (!s.ok()) return ToErr(ctx, s);
  return resp;
}

base::Status KV::SendTxn(const Context& ctx, const pb::TxnRequest& req, bool write,
                         TxnResponse* out) const {
  return Send(ctx, write, [&](const Context& c) {
    if (auto local = Local()) return FromGrpc(local->Txn(c, req, out));
    // A transaction of reads waits for a connection like a get; one that may write fails fast.
    Call call(c, /*wait_for_ready=*/!write, r_.decorate);
    if (call.closed()) return ErrConnClosing();
    return FromGrpc(r_.stub->Txn(&call.grpc, req, out));
  });
}

Txn& Txn::If(const std::vector<Cmp>& cmps) {
  base::MutexLock lock(mu_);
  // The flags record that a clause was called, even with an empty list. Clauses may be left out
  // but not reordered or repeated.
  if (cif_) base::LogFatal("cannot call If twice!");
  if (cthen_) base::LogFatal("cannot call If after Then!");
  if (celse_) base::LogFatal("cannot call If after Else!");
  cif_ = true;
  for (const auto& c : cmps) *req_.add_compare() = ToPb(c);
  return *this;
}

Txn& Txn::Then(const std::vector<Op>& ops) {
  base::MutexLock lock(mu_);
  if (cthen_) base::LogFatal("cannot call Then twice!");
  if (celse_) base::LogFatal("cannot call Then after Else!");
  cthen_ = true;
  for (const auto& op : ops) {
    // One writing operation in either branch makes the whole transaction a write, whichever branch
    // runs. Then with a get and Else with a put is therefore not repeated by CommitTxn.
    is_write_ = is_write_ || op.t != OpType::kRange;
    *req_.add_success() = op.ToRequestOp();
  }
  return *this;
}

Txn& Txn::Then(std::vector<Op>&& ops) {
  base::MutexLock lock(mu_);
  if (cthen_) base::LogFatal("cannot call Then twice!");
  if (celse_) base::LogFatal("cannot call Then after Else!");
  cthen_ = true;
  for (auto& op : ops) {
    // The kind is read before the operation is moved from.
    is_write_ = is_write_ || op.t != OpType::kRange;
    *req_.add_success() = std::move(op).ToRequestOp();
  }
  return *this;
}

Txn& Txn::Else(const std::vector<Op>& ops) {
  base::MutexLock lock(mu_);
  if (celse_) base::LogFatal("cannot call Else twice!");
  celse_ = true;
  for (const auto& op : ops) {
    is_write_ = is_write_ || op.t != OpType::kRange;
    *req_.add_failure() = op.ToRequestOp();
  }
  return *this;
}

base::Result<TxnResponse> KV::CommitTxn(const Context& ctx, const pb::TxnRequest& req, bool write) const {
  // The same rule as in Do, with the write flag in place of the operation's kind.
  for (int attempt = 0;; ++attempt) {
    TxnResponse resp;
    base::Status err = SendTxn(ctx, req, write, &resp);
    if (err.ok()) return resp;
    if (IsHaltErr(ctx, err) || write) return ToErr(ctx, err);
    if (!Pause(ctx, attempt)) return ToErr(ctx, err);
  }
}

base::Result<TxnResponse> Txn::Commit() {
  // Held through the call and its repeats, so other clauses and commits on this transaction wait
  // until it ends.
  base::MutexLock lock(mu_);
  return kv_->CommitTxn(ctx_, req_, is_write_);
}

void Txn::CommitAsync(std::function<void(base::Result<TxnResponse>)> done) {
  std::shared_ptr<LocalKV> local = kv_->Local();
  // Runs before mu_ is taken, since Commit locks it itself.
  if (!local) return done(Commit());
  std::shared_ptr<const pb::TxnRequest> again;
  bool write;
  {
    base::MutexLock lock(mu_);
    // The request is moved to shared storage so that both the member and a later repeat can use it
    // after the Txn is gone. The callback holds kv and a copy of the context, not this, so only
    // the KV has to outlive it.
    again = std::make_shared<const pb::TxnRequest>(std::move(req_));
    write = is_write_;
  }
  auto out = std::make_shared<TxnResponse>();
  const KV* kv = kv_;
  Context ctx = ctx_;
  local->TxnAsync(ctx, again, out,
                  [kv, ctx, write, out, again, done = std::move(done)](const grpc::Status& answer) mutable {
                    base::Status err = FromGrpc(answer);
                    if (err.ok()) return done(std::move(*out));
                    // What Commit's policies would take again (no member to
                    // answer, a read that may be repeated) waits there.
                    const bool repeat = (err.code() == base::Code::kUnavailable && !IsStoreError(err)) ||
                                        (!write && !IsHaltErr(ctx, err));
                    // For example, Internal on a write is reported here, while Internal on a read
                    // is repeated as long as the context lives.
                    if (!repeat) return done(ToErr(ctx, err));
                    // Runs on the pool because CommitTxn can block, which the member's thread must
                    // not do. done is copied, not moved, as it is still needed below if the pool
                    // refuses the task.
                    auto commit = [kv, ctx, write, again, done]() mutable {
                      done(kv->CommitTxn(ctx, *again, write));
                    };
                    // When the task is not taken, the caller gets the first error, so done still
                    // runs.
                    if (!base::WorkerPool::Shared().TrySubmit(commit)) done(ToErr(ctx, err));
                  });
}

}  // namespace unicorv::hoard::clientv3
