// KV: single operations, compactions and transactions on the key space.
//
// Reads (and transactions of reads only) are repeated at once while the error
// is not halting (IsHaltErr); writes return their first failure at this level
// (the retry policies below may repeat a write that never reached a ready
// connection). Every error is mapped by ToErr.
//
// Thread safety: a KV may be used by any number of threads; a Txn serialises
// its clauses and Commit.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "base/mutex.h"
#include "base/status.h"
#include "hoard/clientv3/call.h"
#include "hoard/clientv3/context.h"
#include "hoard/clientv3/local_kv.h"
#include "hoard/clientv3/op.h"
#include "hoard/clientv3/retry.h"
#include "hoard/clientv3/stub_ref.h"
#include "hoard/hoardserver/hoardserverpb/rpc.grpc.pb.h"

namespace unicorv::hoard::clientv3 {

using GetResponse = pb::RangeResponse;
using PutResponse = pb::PutResponse;
using DeleteResponse = pb::DeleteRangeResponse;
using TxnResponse = pb::TxnResponse;
using CompactResponse = pb::CompactionResponse;

// The result of Do: exactly the member that matches the kind is set.
struct OpResponse {
  std::shared_ptr<GetResponse> get;
  std::shared_ptr<PutResponse> put;
  std::shared_ptr<DeleteResponse> del;
};

class KV;

class Txn {
 public:
  Txn& If(const std::vector<Cmp>& cmps);
  Txn& Then(const std::vector<Op>& ops);
  // Then, the ops' keys and values moved into the request.
  Txn& Then(std::vector<Op>&& ops);
  Txn& Else(const std::vector<Op>& ops);
  base::Result<TxnResponse> Commit();
  // Commit without waiting for the member of this process: `done` runs once
  // with what Commit would return, on the member's thread that has the
  // answer, or on this one before the call returns; it must not block. An
  // answer the retry policies would act on (the member stopped meanwhile)
  // is taken again by Commit on a thread of the shared pool. Where the
  // calls go over the connection, this is Commit, on this thread. The
  // transaction is spent after it.
  void CommitAsync(std::function<void(base::Result<TxnResponse>)> done);

 private:
  friend class KV;
  Txn(const KV* kv, Context ctx) : kv_(kv), ctx_(std::move(ctx)) {}
  const KV* kv_;
  Context ctx_;
  base::Mutex mu_;
  bool cif_ = false, cthen_ = false, celse_ = false, is_write_ = false;
  pb::TxnRequest req_ GUARDED_BY(mu_);
};

// The wiring a KV sends through: the service stub and the two policies.
struct KVRemote {
  StubRef<pb::KV::StubInterface> stub;
  RetryPolicy plain;  // around writes only
  RetryPolicy auth;   // around every call
  CallDecorator decorate;
  // Paces the repeats of reads that failed with a non-halting error.
  std::shared_ptr<Backoff> backoff;
  // Unset, or set with no member: every call goes through the stub.
  std::shared_ptr<const LocalRoute> local;
};

class KV {
 public:
  explicit KV(KVRemote remote) : r_(std::move(remote)) {}

  base::Result<GetResponse> Get(const Context& ctx, const std::string& key,
                                const OpOptions& opts = {}) const;
  // Get's keys and mod revisions alone (LocalKV::RangeIndex), repeated as
  // Get is; Unimplemented while the calls do not go to a member in this
  // process.
  base::Result<KeyRevisions> GetIndex(const Context& ctx, const std::string& key,
                                      const OpOptions& opts = {}) const;
  base::Result<PutResponse> Put(const Context& ctx, const std::string& key,
                                const std::string& val, const OpOptions& opts = {}) const;
  base::Result<DeleteResponse> Delete(const Context& ctx, const std::string& key,
                                      const OpOptions& opts = {}) const;
  base::Result<OpResponse> Do(const Context& ctx, const Op& op) const;
  base::Result<CompactResponse> Compact(const Context& ctx, int64_t rev) const;
  // REQUIRES: the KV outlives the transaction.
  std::unique_ptr<Txn> NewTxn(const Context& ctx) const {
    return std::unique_ptr<Txn>(new Txn(this, ctx));
  }

 private:
  friend class Txn;
  // Sends one call: auth policy outside; for writes the plain policy inside.
  template <typename F>
  base::Status Send(const Context& ctx, bool write, F&& attempt) const;
  base::Status SendOnce(const Context& ctx, const Op& op, OpResponse* out) const;
  // Waits before repeat `attempt`; false when the context ended meanwhile.
  bool Pause(const Context& ctx, int attempt) const;
  base::Status SendTxn(const Context& ctx, const pb::TxnRequest& req, bool write,
                       TxnResponse* out) const;
  // SendTxn, a read repeated as Do repeats it.
  base::Result<TxnResponse> CommitTxn(const Context& ctx, const pb::TxnRequest& req, bool write) const;
  std::shared_ptr<LocalKV> Local() const { return r_.local ? r_.local->Get() : nullptr; }

  KVRemote r_;
};

}  // namespace unicorv::hoard::clientv3
