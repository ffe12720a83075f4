// The version-3 request path (over the proposer, proposer.h) and the
// linearizable read loop.
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"
#include "hoard/hoardserver/clock_deadline.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/metrics.h"
#include "hoard/hoardserver/proposer.h"
#include "hoard/hoardserver/server.h"
#include "hoard/hoardserver/applier_host.h"
#include "hoard/auth/errors.h"
#include "hoard/auth/password.h"
#include "hoard/raft/errors.h"

namespace unicorv::hoard::hoardserver {

using Notifier = pkg::wait::Notifier<>;

namespace {

// A log entry whose transaction is the caller's request itself, not a copy:
// the proposer reads the transaction and writes only the entry's header;
// the entry keeps the request until it is freed and gives it back then.
std::shared_ptr<pb::InternalRaftRequest> EntryHolding(std::shared_ptr<const pb::TxnRequest> r) {
  // Owns the protobuf entry and, through txn, a share in the caller's request. The two must live
  // and die together, because the entry points into the request.
  struct Entry {
    pb::InternalRaftRequest entry;
    std::shared_ptr<const pb::TxnRequest> txn;
    // The entry's own destructor would delete the transaction set on it, while the shared pointer
    // frees the same object. This body runs before the members are destroyed, so the entry has let
    // go by then.
    ~Entry() { (void)entry.unsafe_arena_release_txn(); }
  };
  auto e = std::make_shared<Entry>();
  e->txn = std::move(r);
  // The setter wants a mutable pointer, hence the cast. The request stays shared and const to its
  // other holders, so nothing may change the transaction through the entry.
  e->entry.unsafe_arena_set_allocated_txn(const_cast<pb::TxnRequest*>(e->txn.get()));
  // The returned pointer aims at the inner entry but shares ownership of the whole Entry. The
  // request therefore lives as long as anyone holds the log entry.
  return std::shared_ptr<pb::InternalRaftRequest>(e, &e->entry);
}

// Reads of one read point per share when they are spread over threads.
constexpr size_t kInlineReads = 8;

// Writes the lowest byte last and shifts right after each step: 258 gives six zero bytes, then
// 0x01 and 0x02. The length is always 8.
std::string Uint64BE(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}

// Failures come out in order: first that of the proposal, then that of applying it. A success
// without a response gives an empty T. The cast is unchecked, so T must be the response type that
// belongs to the proposed request.
template <typename T>
base::Result<T> Answer(base::Result<ApplyResult> r) {
  if (!r.ok()) return r.status();
  if (!r->err.ok()) return r->err;
  if (!r->resp) return T();
  // A result this answer alone holds is moved out, not copied.
  if (r->resp.use_count() == 1) return std::move(*std::static_pointer_cast<T>(r->resp));
  // Someone else still holds this result, so moving out of it would empty it under them.
  return *std::static_pointer_cast<T>(r->resp);
}

// Both branches count, since which one runs is not known before the compares are evaluated. Any
// operation other than a range, a nested transaction included, gives false; a transaction without
// operations gives true.
bool IsTxnReadonly(const pb::TxnRequest& r) {
  for (const auto* ops : {&r.success(), &r.failure()}) {
    for (const auto& op : *ops) {
      if (!op.has_request_range()) return false;
    }
  }
  return true;
}

// One range that is not serializable is enough to make the whole transaction linearizable. With no
// operations at all the answer is true, so such a transaction is read locally without waiting for
// a read point.
bool IsTxnSerializable(const pb::TxnRequest& r) {
  for (const auto* ops : {&r.success(), &r.failure()}) {
    for (const auto& op : *ops) {
      if (!op.has_request_range() || !op.request_range().serializable()) return false;
    }
  }
  return true;
}

}  // namespace

// Tells whether linearizable reads may be served from local state after a read point, instead of
// going through the log.
bool HoardServer::LocalReads() const {
  // Asked on every read: the version it compares with is parsed once.
  static const version::SemVer kFrom = *version::SemVer::Parse("3.1.0");
  auto v = cluster_->Version();
  // An undecided cluster version counts as too old. 3.0.0 gives false, 3.1.0 itself gives true.
  return v && !(*v < kFrom);
}

namespace {

// Lets a typed completion be handed to the proposer, which reports an ApplyResult. T is deduced
// from the completion, so the caller's response type also decides the cast in Answer.
template <typename T>
Completion<ApplyResult> Answering(Completion<T> done) {
  return [done = std::move(done)](base::Result<ApplyResult> r) { done(Answer<T>(std::move(r))); };
}

}  // namespace

// Runs a local read under a permission check without locking the auth store across both: it
// checks, reads, then looks whether the auth revision moved meanwhile. The read may run several
// times, so the callback must overwrite its output and not add to it.
base::Status HoardServer::DoSerialize(const Context& ctx, const std::function<base::Status(const auth::AuthInfo&)>& check,
                                      const std::function<void()>& read) {
  while (true) {
    auto ai = auth_->AuthInfoFromCtx(ctx.auth_token, ctx.deadline(), ctx.token(), ctx.owner);
    if (!ai.ok()) return ai.status();
    auth::AuthInfo info = ai->value_or(auth::AuthInfo{});
    base::Status st = check(info);
    // The caller's auth info is older than the store, so it is fetched again. Any other refusal is
    // final.
    if (base::Is(st, auth::kErrAuthStaleRevision)) continue;
    if (!st.ok()) return st;
    read();
    // With info from revision 7 and the store now at 8, the permission may have been withdrawn
    // during the read, so the result is dropped and everything starts over. A revision of 0 skips
    // the comparison.
    if (info.revision == 0 || info.revision == auth_->Revision()) return base::OkStatus();
  }
}

template <typename Resp>
base::Result<Resp> HoardServer::Propose(const Context& ctx, pb::InternalRaftRequest r, bool retry) {
  return Answer<Resp>(retry ? proposer_->Process(ctx, std::move(r)) : proposer_->ProcessOnce(ctx, std::move(r)));
}

base::Result<pb::RangeResponse> HoardServer::LocalRange(const Context& ctx, const pb::RangeRequest& r) {
  Reply<pb::RangeResponse> rep;
  // The status returned here covers authentication and permission only. A failure of the read
  // itself travels in rep.err, so it does not start another round.
  UNICORV_RETURN_IF_ERROR(DoSerialize(
      ctx,
      [&](const auth::AuthInfo& ai) {
        return auth_->IsRangePermitted(ai, r.key(), auth::PermissionRangeEnd(r.has_range_end(), r.range_end()));
      },
      [&] { rep = apply_v3_base_->Range(-1, r); }));
  if (!rep.err.ok()) return rep.err;
  // The answer is this read's alone: moved out, not copied.
  return std::move(*rep.resp);
}

base::Result<pb::TxnResponse> HoardServer::LocalTxn(const Context& ctx, const pb::TxnRequest& r) {
  Reply<pb::TxnResponse> rep;
  UNICORV_RETURN_IF_ERROR(DoSerialize(
      ctx, [&](const auth::AuthInfo& ai) { return CheckTxnAuth(*auth_, ai, r); },
      [&] { rep = apply_v3_base_->Txn(r); }));
  if (!rep.err.ok()) return rep.err;
  return *rep.resp;
}

// The first step of a request served without a thread whose token must
// wait for its index: the request is served again once the wait ended.
#define UNICORV_HS_TOKEN_FIRST(Method, Req)                                                 \
  if (TokenWaitsFor(ctx)) {                                                                 \
    return AwaitTokenIndex(ctx, [this, ctx, r = Req(r), done = std::move(done)](base::Status st) mutable { \
      if (!st.ok()) return done(st);                                                        \
      Method(ctx, std::move(r), std::move(done));                                           \
    });                                                                                     \
  }

// Takes one of three ways: a serializable range is read at once, a linearizable one is read after
// the read loop confirms a read point, and one in a cluster without local reads is proposed
// through the log.
void HoardServer::RangeAsync(const Context& ctx, const pb::RangeRequest& r, Completion<pb::RangeResponse> done) {
  // Relies on the parameter names ctx, r and done. If the token has to wait, it returns from this
  // method and later calls it again from the top with a copy of the request, because the caller's
  // reference may be gone by then.
  UNICORV_HS_TOKEN_FIRST(RangeAsync, pb::RangeRequest)
  base::Gate::Pass pass = gate().Enter();
  if (!pass) return done(ErrServerStopped());
  if (LocalReads() || r.serializable()) {
    // Runs on the calling thread, so done is called before this method returns. No read point is
    // asked for, and the answer may lag behind the leader.
    if (r.serializable()) return done(LocalRange(ctx, r));
    // The token's own wait (for its index to be applied) happens here, on
    // the caller's thread, and not later on the read loop's.
    if (ctx.auth_token) {
      // Only the outcome matters here; the auth info is dropped. LocalRange fetches it anew after
      // the read point, when the permissions may have changed.
      auto ai = auth_->AuthInfoFromCtx(ctx.auth_token, ctx.deadline(), ctx.token(), ctx.owner);
      if (!ai.ok()) return done(ai.status());
    }
    // The callback may run after this method has returned, so it holds ctx and the request by
    // value.
    LinearizableReadNotifyAsync(ctx, [this, ctx, r, done = std::move(done)](base::Status st) {
      if (!st.ok()) return done(st);
      done(LocalRange(ctx, r));
    });
    return;
  }
  // Reached only for a linearizable range while LocalReads is false. The range then takes its
  // place in the log like a write.
  auto ir = std::make_shared<pb::InternalRaftRequest>();
  *ir->mutable_range() = r;
  proposer_->ProcessAsync(ctx, std::move(ir), Answering(std::move(done)));
}

// Copies the request into a fresh log entry; the overload below takes an entry the caller has
// already built and copies nothing.
void HoardServer::PutAsync(const Context& ctx, const pb::PutRequest& r, Completion<pb::PutResponse> done) {
  auto ir = std::make_shared<pb::InternalRaftRequest>();
  *ir->mutable_put() = r;
  PutAsync(ctx, std::move(ir), std::move(done));
}

void HoardServer::PutAsync(const Context& ctx, std::shared_ptr<pb::InternalRaftRequest> entry,
                           Completion<pb::PutResponse> done) {
  // Written out instead of using the macro, since the entry is moved through the wait and not
  // copied.
  if (TokenWaitsFor(ctx)) {
    return AwaitTokenIndex(ctx, [this, ctx, entry = std::move(entry), done = std::move(done)](base::Status st) mutable {
      if (!st.ok()) return done(st);
      PutAsync(ctx, std::move(entry), std::move(done));
    });
  }
  proposer_->ProcessAsync(ctx, std::move(entry), Answering(std::move(done)));
}

void HoardServer::DeleteRangeAsync(const Context& ctx, const pb::DeleteRangeRequest& r,
                                   Completion<pb::DeleteRangeResponse> done) {
  UNICORV_HS_TOKEN_FIRST(DeleteRangeAsync, pb::DeleteRangeRequest)
  auto ir = std::make_shared<pb::InternalRaftRequest>();
  *ir->mutable_delete_range() = r;
  proposer_->ProcessAsync(ctx, std::move(ir), Answering(std::move(done)));
}

// Serves the transaction as a local read if it can. True means done has been called or handed on,
// and the caller must not touch it again; false means done is untouched and the transaction has to
// be proposed.
bool HoardServer::TxnReadAsync(const Context& ctx, const pb::TxnRequest& r, Completion<pb::TxnResponse>& done) {
  if (!IsTxnReadonly(r)) return false;
  bool serializable = IsTxnSerializable(r);
  // The cluster version matters only to linearizable reads. A serializable transaction is read
  // locally whatever the version.
  if (!LocalReads() && !serializable) return false;
  if (serializable) {
    done(LocalTxn(ctx, r));
    return true;
  }
  if (ctx.auth_token) {
    // Done here for the same reason as in RangeAsync. A failure still returns true, because the
    // request has been answered.
    auto ai = auth_->AuthInfoFromCtx(ctx.auth_token, ctx.deadline(), ctx.token(), ctx.owner);
    if (!ai.ok()) {
      done(ai.status());
      return true;
    }
  }
  LinearizableReadNotifyAsync(ctx, [this, ctx, r, done = std::move(done)](base::Status st) {
    if (!st.ok()) return done(st);
    done(LocalTxn(ctx, r));
  });
  return true;
}

void HoardServer::TxnAsync(const Context& ctx, const pb::TxnRequest& r, Completion<pb::TxnResponse> done) {
  UNICORV_HS_TOKEN_FIRST(TxnAsync, pb::TxnRequest)
  base::Gate::Pass pass = gate().Enter();
  if (!pass) return done(ErrServerStopped());
  // Must come before the proposal: on true, done may have been moved from.
  if (TxnReadAsync(ctx, r, done)) return;
  auto ir = std::make_shared<pb::InternalRaftRequest>();
  *ir->mutable_txn() = r;
  proposer_->ProcessAsync(ctx, std::move(ir), Answering(std::move(done)));
}

void HoardServer::TxnAsync(const Context& ctx, std::shared_ptr<const pb::TxnRequest> r,
                           Completion<pb::TxnResponse> done) {
  // Moves the shared pointer through the wait, so the transaction itself is never copied on this
  // path.
  if (TokenWaitsFor(ctx)) {
    return AwaitTokenIndex(ctx, [this, ctx, r = std::move(r), done = std::move(done)](base::Status st) mutable {
      if (!st.ok()) return done(st);
      TxnAsync(ctx, std::move(r), std::move(done));
    });
  }
  base::Gate::Pass pass = gate().Enter();
  if (!pass) return done(ErrServerStopped());
  if (TxnReadAsync(ctx, *r, done)) return;
  // Gives up r, so the local read above, which dereferences it, has to be tried first.
  proposer_->ProcessAsync(ctx, EntryHolding(std::move(r)), Answering(std::move(done)));
}

// Takes the request by value because it may fill in the id. An id of 0 is replaced by a generated
// one with the top bit cleared, which keeps it positive as int64: 0x8000000000000005 becomes 5.
// The loop draws again if clearing the bit leaves 0. The id is chosen before the proposal, so
// every member applies the same one.
void HoardServer::LeaseGrantAsync(const Context& ctx, pb::LeaseGrantRequest r,
                                  Completion<pb::LeaseGrantResponse> done) {
  UNICORV_HS_TOKEN_FIRST(LeaseGrantAsync, pb::LeaseGrantRequest)
  while (r.id() == 0) r.set_id(static_cast<int64_t>(req_id_gen_->Next() & ~(uint64_t{1} << 63)));
  auto ir = std::make_shared<pb::InternalRaftRequest>();
  *ir->mutable_lease_grant() = std::move(r);
  proposer_->ProcessOnceAsync(ctx, std::move(ir), Answering(std::move(done)));
}

void HoardServer::LeaseRevokeAsync(const Context& ctx, const pb::LeaseRevokeRequest& r,
                                   Completion<pb::LeaseRevokeResponse> done) {
  UNICORV_HS_TOKEN_FIRST(LeaseRevokeAsync, pb::LeaseRevokeRequest)
  auto ir = std::make_shared<pb::InternalRaftRequest>();
  *ir->mutable_lease_revoke() = r;
  proposer_->ProcessOnceAsync(ctx, std::move(ir), Answering(std::move(done)));
}

void HoardServer::AlarmAsync(const Context& ctx, const pb::AlarmRequest& r, Completion<pb::AlarmResponse> done) {
  UNICORV_HS_TOKEN_FIRST(AlarmAsync, pb::AlarmRequest)
  auto ir = std::make_shared<pb::InternalRaftRequest>();
  *ir->mutable_alarm() = r;
  proposer_->ProcessOnceAsync(ctx, std::move(ir), Answering(std::move(done)));
}

#undef UNICORV_HS_TOKEN_FIRST

// Builds each blocking call from its Async form, so both share one path. For the const reference
// types std::move(r) still passes a const reference; only LeaseGrant, which takes its request by
// value, really moves it.
#define UNICORV_HS_AWAIT(Method, Req, Resp)                                                        \
  base::Result<pb::Resp> HoardServer::Method(const Context& ctx, Req r) {                         \
    return internal::Await<base::Result<pb::Resp>>(                                                         \
        [&](Completion<pb::Resp> done) { Method##Async(ctx, std::move(r), std::move(done)); });  \
  }
UNICORV_HS_AWAIT(Range, const pb::RangeRequest&, RangeResponse)
UNICORV_HS_AWAIT(Put, const pb::PutRequest&, PutResponse)
UNICORV_HS_AWAIT(DeleteRange, const pb::DeleteRangeRequest&, DeleteRangeResponse)
UNICORV_HS_AWAIT(Txn, const pb::TxnRequest&, TxnResponse)
UNICORV_HS_AWAIT(LeaseGrant, pb::LeaseGrantRequest, LeaseGrantResponse)
UNICORV_HS_AWAIT(LeaseRevoke, const pb::LeaseRevokeRequest&, LeaseRevokeResponse)
UNICORV_HS_AWAIT(Alarm, const pb::AlarmRequest&, AlarmResponse)
#undef UNICORV_HS_AWAIT

base::Result<pb::CompactionResponse> HoardServer::Compact(const Context& ctx, const pb::CompactionRequest& r) {
  pb::InternalRaftRequest ir;
  *ir.mutable_compaction() = r;
  auto res = proposer_->ProcessOnce(ctx, std::move(ir));
  // Only a request for a physical compaction waits, and only if applying it returned something to
  // wait on.
  if (res.ok() && r.physical() && res->physc) {
    res->physc->Wait();
    // A restart must not resume a compaction that already finished; once
    // stopping, the backend's close commits it.
    if (base::Gate::Pass pass = gate().Enter()) sh_.backend.Get()->ForceCommit();
  }
  if (!res.ok()) return res.status();
  if (!res->err.ok()) return res->err;
  pb::CompactionResponse out;
  if (res->resp) out = *std::static_pointer_cast<pb::CompactionResponse>(res->resp);
  // The revision is read after the compaction was applied and replaces whatever the header held.
  // It is set even when there was no response and out is empty.
  out.mutable_header()->set_revision(kv_->Rev());
  return out;
}

// ---- Authentication ----------------------------------------------------------

namespace {

// What a call checks and changes in its request before the proposal; most
// need nothing.
template <typename Req>
base::Status PrepareAuth(Req&) {
  // The fallback for requests without an overload of their own. A new overload must stand above
  // AuthCall: one declared below it would not be found there, and this template would silently be
  // used instead.
  return base::OkStatus();
}
// A password that cannot be hashed (one holding a NUL byte) is refused, and
// the refusal logged.
base::Result<std::string> HashOrLog(const std::string& password) {
  auto hash = auth::HashPassword(password);
  if (!hash.ok()) base::LogError("failed to hash password: {}", hash.status().message());
  return hash;
}
// The name is checked before the costlier hashing. The hash then overwrites the password, so the
// proposed entry carries the hash and not the plain text.
base::Status PrepareAuth(pb::AuthUserAddRequest& r) {
  UNICORV_RETURN_IF_ERROR(auth::ValidateUserName(r.name()));
  UNICORV_ASSIGN_OR_RETURN(std::string hash, HashOrLog(r.password()));
  r.set_password(std::move(hash));
  return base::OkStatus();
}
base::Status PrepareAuth(pb::AuthUserChangePasswordRequest& r) {
  UNICORV_ASSIGN_OR_RETURN(std::string hash, HashOrLog(r.password()));
  r.set_password(std::move(hash));
  return base::OkStatus();
}
base::Status PrepareAuth(pb::AuthRoleAddRequest& r) { return auth::ValidateRoleName(r.name()); }
base::Status PrepareAuth(pb::AuthRoleGrantPermissionRequest& r) { return auth::ValidateGrantPermission(r); }

}  // namespace

// The common path of the auth calls: copy, prepare, place in an entry, propose. Set returns the
// entry's field for this kind of request, and retry chooses between Process and ProcessOnce.
template <typename Resp, typename Req, typename Set>
base::Result<Resp> HoardServer::AuthCall(const Context& ctx, const Req& in, bool retry, Set set) {
  // Authentication must check a password and make a token first, so it has its own path. The
  // choice is made at compile time because the two branches return different result types.
  if constexpr (std::is_same_v<Req, pb::AuthenticateRequest>) {
    return AuthenticateCall(ctx, in);
  } else {
    // PrepareAuth may rewrite the request, and the caller's is const.
    Req r = in;
    UNICORV_RETURN_IF_ERROR(PrepareAuth(r));
    pb::InternalRaftRequest ir;
    *set(ir) = std::move(r);
    return Propose<Resp>(ctx, std::move(ir), retry);
  }
}

#define UNICORV_HS_AUTH_OP(Method, Req, Resp, field, retry)                                     \
  base::Result<pb::Resp> HoardServer::Method(const Context& ctx, const pb::Req& r) {           \
    return AuthCall<pb::Resp>(ctx, r, retry, [](pb::InternalRaftRequest& ir) { return ir.mutable_##field(); }); \
  }
UNICORV_HOARD_AUTH_CALLS(UNICORV_HS_AUTH_OP)
#undef UNICORV_HS_AUTH_OP

base::Result<pb::AuthenticateResponse> HoardServer::AuthenticateCall(const Context& ctx,
                                                                     const pb::AuthenticateRequest& r) {
  // Brings the local state up to a read point first, so that the password is not checked against
  // user data older than the call.
  UNICORV_RETURN_IF_ERROR(LinearizableReadNotify(ctx));
  while (true) {
    // This starting value is what the else branch returns when the gate is closed.
    base::Result<uint64_t> rev = ErrServerStopped();
    std::string token;
    // The pass covers only the check and the token. It is given back before the proposal, so it is
    // not held while waiting for consensus.
    if (base::Gate::Pass pass = gate().Enter()) {
      rev = auth_->CheckPassword(r.name(), r.password());
      if (!rev.ok()) {
        base::LogError("invalid authentication request to user {} was issued", r.name());
        return rev.status();
      }
      UNICORV_ASSIGN_OR_RETURN(token, auth_->GenSimpleToken());
    } else {
      return rev.status();
    }
    pb::InternalRaftRequest ir;
    ir.mutable_authenticate()->set_name(r.name());
    // Only the name and token are proposed; the password stays out of the entry.
    ir.mutable_authenticate()->set_simple_token(token);
    auto resp = Propose<pb::AuthenticateResponse>(ctx, std::move(ir), false);
    if (!resp.ok()) return resp;
    // If the password was checked at revision 4 and the store is now at 5, the user may have
    // changed in between. The answer is dropped and the next round checks the password again and
    // makes a new token.
    if (auth_->Revision() == *rev) return resp;
    base::LogInfo("revision when password checked is obsolete, retrying");
  }
}

// ---- Linearizable reads -----------------------------------------------------

base::Status HoardServer::LinearizableReadNotify(const Context& ctx) {
  return internal::Await<base::Status>(
      [&](std::function<void(base::Status)> done) { LinearizableReadNotifyAsync(ctx, std::move(done)); });
}

void HoardServer::LinearizableReadNotifyAsync(const Context& ctx, std::function<void(base::Status)> done) {
  base::Gate::Pass pass = gate().Enter();
  if (!pass) return done(ErrServerStopped());
  // A read point needs the log, which a faulted store no longer drives.
  if (sh_.Faulted()) return done(StorageFault());
  // The only voter, leading: its applied state is the read point already.
  if (sh_.LoneLeader(id_)) return done(base::OkStatus());
  std::shared_ptr<ReadNotifier> nr;
  {
    base::ReaderLock lock(read_mu_);
    // The notifier must be taken before the flag is set. If the loop swaps notifiers in between,
    // this one is already being served and the flag merely causes an extra round. The other way
    // round, a reader could join the next batch after its flag was cleared and wait until another
    // read came.
    nr = read_notifier_;
  }
  {
    base::MutexLock lock(readwait_mu_);
    readwait_ = true;
  }
  readwait_cv_.NotifyOne();
  // The read batch's notifier is alive while it delivers.
  proposer_->AwaitSignal(ctx, nr->c, &nr->err, std::move(done));
}

// Serves waiting readers in batches: one read index request answers everyone who joined since the
// last swap. While a round is under way, new readers gather on the next notifier and set the flag
// again.
void HoardServer::LinearizableReadLoop(std::stop_token stop) {
  while (true) {
    // A fresh id for each round tells its answer from a late one to an earlier round.
    const std::string rctx = Uint64BE(req_id_gen_->Next());
    {
      base::MutexLock lock(readwait_mu_);
      if (!readwait_cv_.Wait(lock, stop, [&]() REQUIRES(readwait_mu_) { return readwait_; })) return;
      // Cleared before the swap. Clearing it afterwards could wipe out the flag of a reader who
      // had just joined the new notifier.
      readwait_ = false;
    }
    auto next = std::make_shared<ReadNotifier>();
    std::shared_ptr<ReadNotifier> nr;
    {
      base::WriterLock lock(read_mu_);
      nr = std::move(read_notifier_);
      read_notifier_ = next;
    }
    // Must follow the swap: the batch is then closed, so the read point is asked for after each of
    // its readers arrived.
    base::Status st = node_->ReadIndex(Context::WithTimeout(cfg_.ReqTimeout()), rctx);
    if (!st.ok()) {
      if (base::Is(st, raft::kErrNodeStopped)) return;
      base::LogError("failed to get read index from raft: {}", st.message());
      // Set before the delivery, because waiters look at the error once they are signalled.
      nr->err = st;
      nr->c.Deliver(std::nullopt);
      continue;
    }
    std::optional<raft::ReadState> rs;
    while (true) {
      base::MutexLock lock(sh_.read_state_mu);
      // Wakes for an answer, a storage fault or a stop; otherwise it times out. The timeout
      // applies to each wait, so an outdated answer starts a new one.
      bool got = sh_.read_state_cv.WaitFor(lock, stop, cfg_.ReqTimeout(),
                                        [&]() REQUIRES(sh_.read_state_mu) { return sh_.read_state.has_value() || sh_.Faulted(); });
      if (stop.stop_requested()) return;
      if (sh_.Faulted()) break;
      if (!got) {
        base::LogWarning("timed out waiting for read index response");
        break;
      }
      raft::ReadState s = *sh_.read_state;
      // Emptied before the comparison. An outdated answer left in place would end the next wait at
      // once, again and again.
      sh_.read_state.reset();
      // If round 7 timed out and its answer arrives during round 8, the ids differ, so it is
      // logged and the wait goes on.
      if (s.RequestCtx == rctx) {
        rs = s;
        break;
      }
      base::LogWarning("ignored out-of-date read index response (want {}, got {})", rctx, s.RequestCtx);
    }
    if (!rs) {
      nr->err = sh_.Faulted() ? StorageFault() : ErrRequestTimedOut();
      nr->c.Deliver(std::nullopt);
      continue;
    }
    // With a read index of 120 and 118 applied, a local read could miss two entries, so the loop
    // waits for 120. If 120 or more is applied already, it delivers at once.
    if (sh_.applied_index.load() < rs->Index) {
      if (sh_.apply_wait.Wait(rs->Index)->Wait(std::nullopt, stop) != Notifier::Outcome::kDelivered) return;
    }
    DeliverReads(nr);
  }
}

// Every read of the batch runs its local read and finishes its call once the
// read point is reached: one thread alone would run them all in turn, so a
// large batch is split among the answer workers.
void HoardServer::DeliverReads(const std::shared_ptr<ReadNotifier>& nr) {
  auto subs = std::make_shared<std::vector<pkg::wait::Notifier<>::Callback>>(nr->c.Close(std::nullopt));
  const size_t n = subs->size();
  // With 20 reads and at least two workers there are 2 parts of ten. With 7 reads there are 0
  // parts, so no job is made and this thread runs all of them.
  const size_t parts = std::min(applier_->AnswerWorkers(), n / kInlineReads);
  // The first share stays on this thread, which would only wait otherwise.
  for (size_t p = 1; p < parts; ++p) {
    // The job shares ownership of the notifier and the callbacks, since this method may return
    // before it runs. Multiplying before dividing leaves no gaps: 25 reads in 3 parts split at 8
    // and 16.
    pkg::schedule::Job job = [nr, subs, from = n * p / parts, to = n * (p + 1) / parts](std::stop_token) {
      for (size_t i = from; i < to; ++i) (*subs)[i](nr->c.Value());
    };
    // Since parts is at most the number of workers, p stays below that number.
    applier_->RunOnAnswerWorker(p, std::move(job));
  }
  // Equals the start of share 1, so the shares meet exactly: 8 for 25 reads in 3 parts.
  const size_t mine = parts > 1 ? n / parts : n;
  for (size_t i = 0; i < mine; ++i) (*subs)[i](nr->c.Value());
}

}  // namespace unicorv::hoard::hoardserver
