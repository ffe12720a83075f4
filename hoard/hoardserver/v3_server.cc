// The version-3 request path and the linearizable read loop.
#include "base/log.h"
#include "hoard/hoardserver/errors.h"
#include "hoard/hoardserver/metrics.h"
#include "hoard/hoardserver/server.h"
#include "hoard/auth/errors.h"
#include "hoard/auth/password.h"
#include "hoard/raft/errors.h"

namespace unicorv::hoard::hoardserver {

using Clock = std::chrono::steady_clock;
using pkg::wait::Notifier;

namespace {

constexpr uint64_t kMaxGapBetweenApplyAndCommitIndex = 5000;
constexpr size_t kMaxRequestBytes = 1536 * 1024;

std::string Uint64BE(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}

template <typename T>
base::Result<T> Answer(base::Result<ApplyResult> r) {
  if (!r.ok()) return r.status();
  if (!r->err.ok()) return r->err;
  if (!r->resp) return T();
  return *std::static_pointer_cast<T>(r->resp);
}

bool IsTxnReadonly(const pb::TxnRequest& r) {
  for (const auto* ops : {&r.success(), &r.failure()}) {
    for (const auto& op : *ops) {
      if (!op.has_request_range()) return false;
    }
  }
  return true;
}

bool IsTxnSerializable(const pb::TxnRequest& r) {
  for (const auto* ops : {&r.success(), &r.failure()}) {
    for (const auto& op : *ops) {
      if (!op.has_request_range() || !op.request_range().serializable()) return false;
    }
  }
  return true;
}

}  // namespace

bool HoardServer::LocalReads() const {
  auto v = cluster_->Version();
  return v && !(*v < *version::SemVer::Parse("3.1.0"));
}

base::Result<ApplyResult> HoardServer::ProcessOnce(const Context& ctx, pb::InternalRaftRequest r) {
  if (committed_index_.load() > applied_index_.load() + kMaxGapBetweenApplyAndCommitIndex) {
    return ErrTooManyRequests();
  }
  auto ai = auth_->AuthInfoFromCtx(ctx.auth_token, ctx.token());
  if (!ai.ok()) return ai.status();
  r.mutable_header()->set_id(req_id_gen_->Next());
  if (ctx.as_server) {
    r.mutable_header()->set_username(std::string(auth::kRootUser));
    r.mutable_header()->set_auth_revision(auth_->Revision());
  } else if (*ai) {
    r.mutable_header()->set_username((*ai)->username);
    r.mutable_header()->set_auth_revision((*ai)->revision);
  }
  std::string data = r.SerializeAsString();
  if (data.size() > kMaxRequestBytes) return ErrRequestTooLarge();
  uint64_t id = r.id() != 0 ? r.id() : r.header().id();
  auto n = w_.Register(id);
  auto deadline = Clock::now() + cfg_.ReqTimeout();
  if (ctx.deadline() && *ctx.deadline() < deadline) deadline = *ctx.deadline();
  const ServerMetrics& sm = Metrics();
  sm.proposals_pending->Inc();
  struct Lower {
    const ServerMetrics& m;
    ~Lower() { m.proposals_pending->Dec(); }
  } lower{sm};
  // The caller waits only for the applied result, one wake-up per request;
  // a refused proposal reaches that wait as its error. A proposal that is
  // taken but never commits ends with the deadline below, as do the context's
  // own errors.
  node_->ProposeAsync(Context::WithDeadline(deadline, ctx.token()), std::move(data),
                      [this, id](const base::Status& st) {
                        if (st.ok() || st.code() == base::Code::kCancelled ||
                            st.code() == base::Code::kDeadlineExceeded) {
                          return;
                        }
                        base::Status err = st == raft::ErrNodeStopped() ? ErrServerStopped() : st;
                        w_.Trigger(id, ApplyResult{nullptr, std::move(err), nullptr});
                      });
  switch (WaitFor(*n, ctx, deadline)) {
    case Notifier::Outcome::kDelivered: {
      auto v = n->Take();
      if (!v) return ErrServerStopped();
      return std::any_cast<ApplyResult>(std::move(*v));
    }
    case Notifier::Outcome::kStopped:
      w_.Trigger(id, std::nullopt);
      if (done_.stop_requested()) return ErrServerStopped();
      sm.proposals_failed_total->Inc();
      return ErrRequestCancelled();
    case Notifier::Outcome::kDeadline:
      break;
  }
  w_.Trigger(id, std::nullopt);
  sm.proposals_failed_total->Inc();
  return ErrRequestTimedOut();
}

base::Result<ApplyResult> HoardServer::Process(const Context& ctx, pb::InternalRaftRequest r) {
  // An entry refused for a stale auth revision changed nothing: propose it
  // again with the caller's current auth information.
  while (true) {
    auto res = ProcessOnce(ctx, r);
    if (res.ok() && !(res->err == auth::ErrAuthStaleRevision())) return res;
    if (!res.ok() && !(res.status() == auth::ErrAuthStaleRevision())) return res;
  }
}

base::Status HoardServer::DoSerialize(const Context& ctx, const std::function<base::Status(const auth::AuthInfo&)>& check,
                                      const std::function<void()>& read) {
  while (true) {
    auto ai = auth_->AuthInfoFromCtx(ctx.auth_token, ctx.token());
    if (!ai.ok()) return ai.status();
    auth::AuthInfo info = ai->value_or(auth::AuthInfo{});
    base::Status st = check(info);
    if (st == auth::ErrAuthStaleRevision()) continue;
    if (!st.ok()) return st;
    read();
    if (info.revision == 0 || info.revision == auth_->Revision()) return base::OkStatus();
  }
}

template <typename Resp>
base::Result<Resp> HoardServer::Propose(const Context& ctx, pb::InternalRaftRequest r, bool retry) {
  return Answer<Resp>(retry ? Process(ctx, std::move(r)) : ProcessOnce(ctx, std::move(r)));
}

base::Result<pb::RangeResponse> HoardServer::Range(const Context& ctx, const pb::RangeRequest& r) {
  if (LocalReads() || r.serializable()) {
    if (!r.serializable()) UNICORV_RETURN_IF_ERROR(LinearizableReadNotify(ctx));
    Reply<pb::RangeResponse> rep;
    UNICORV_RETURN_IF_ERROR(DoSerialize(
        ctx,
        [&](const auth::AuthInfo& ai) {
          return auth_->IsRangePermitted(ai, r.key(), r.has_range_end() ? std::string_view(r.range_end()) : "");
        },
        [&] { rep = apply_v3_base_->Range(-1, r); }));
    if (!rep.err.ok()) return rep.err;
    return *rep.resp;
  }
  pb::InternalRaftRequest ir;
  *ir.mutable_range() = r;
  return Answer<pb::RangeResponse>(Process(ctx, std::move(ir)));
}

base::Result<pb::PutResponse> HoardServer::Put(const Context& ctx, const pb::PutRequest& r) {
  pb::InternalRaftRequest ir;
  *ir.mutable_put() = r;
  return Answer<pb::PutResponse>(Process(ctx, std::move(ir)));
}

base::Result<pb::DeleteRangeResponse> HoardServer::DeleteRange(const Context& ctx, const pb::DeleteRangeRequest& r) {
  pb::InternalRaftRequest ir;
  *ir.mutable_delete_range() = r;
  return Answer<pb::DeleteRangeResponse>(Process(ctx, std::move(ir)));
}

base::Result<pb::TxnResponse> HoardServer::Txn(const Context& ctx, const pb::TxnRequest& r) {
  if (IsTxnReadonly(r)) {
    bool serializable = IsTxnSerializable(r);
    if (LocalReads() || serializable) {
      if (!serializable) UNICORV_RETURN_IF_ERROR(LinearizableReadNotify(ctx));
      Reply<pb::TxnResponse> rep;
      UNICORV_RETURN_IF_ERROR(DoSerialize(
          ctx, [&](const auth::AuthInfo& ai) { return CheckTxnAuth(*auth_, ai, r); },
          [&] { rep = apply_v3_base_->Txn(r); }));
      if (!rep.err.ok()) return rep.err;
      return *rep.resp;
    }
  }
  pb::InternalRaftRequest ir;
  *ir.mutable_txn() = r;
  return Answer<pb::TxnResponse>(Process(ctx, std::move(ir)));
}

base::Result<pb::CompactionResponse> HoardServer::Compact(const Context& ctx, const pb::CompactionRequest& r) {
  pb::InternalRaftRequest ir;
  *ir.mutable_compaction() = r;
  auto res = ProcessOnce(ctx, std::move(ir));
  if (res.ok() && r.physical() && res->physc) {
    res->physc->Wait();
    // A restart must not resume a compaction that already finished.
    Backend()->ForceCommit();
  }
  if (!res.ok()) return res.status();
  if (!res->err.ok()) return res->err;
  pb::CompactionResponse out;
  if (res->resp) out = *std::static_pointer_cast<pb::CompactionResponse>(res->resp);
  out.mutable_header()->set_revision(kv_->Rev());
  return out;
}

base::Result<pb::LeaseGrantResponse> HoardServer::LeaseGrant(const Context& ctx, pb::LeaseGrantRequest r) {
  while (r.id() == 0) r.set_id(static_cast<int64_t>(req_id_gen_->Next() & ~(uint64_t{1} << 63)));
  pb::InternalRaftRequest ir;
  *ir.mutable_lease_grant() = r;
  return Answer<pb::LeaseGrantResponse>(ProcessOnce(ctx, std::move(ir)));
}

base::Result<pb::LeaseRevokeResponse> HoardServer::LeaseRevoke(const Context& ctx, const pb::LeaseRevokeRequest& r) {
  pb::InternalRaftRequest ir;
  *ir.mutable_lease_revoke() = r;
  return Answer<pb::LeaseRevokeResponse>(ProcessOnce(ctx, std::move(ir)));
}

base::Result<int64_t> HoardServer::LeaseRenew(const Context&, int64_t id) {
  auto ttl = lessor_->Renew(id);
  if (ttl.ok()) return *ttl;
  // One member: a lessor that is not primary means there is no leader yet,
  // and there is nobody to forward to.
  if (ttl.status() == lease::ErrNotPrimary()) return ErrNoLeader();
  return ttl.status();
}

base::Result<pb::LeaseTimeToLiveResponse> HoardServer::LeaseTimeToLive(const Context&,
                                                                       const pb::LeaseTimeToLiveRequest& r) {
  if (Leader() != id_) return ErrNoLeader();
  auto l = lessor_->Lookup(r.id());
  if (l == nullptr) return lease::ErrLeaseNotFound();
  pb::LeaseTimeToLiveResponse out;
  out.mutable_header();
  out.set_id(r.id());
  out.set_ttl(l->Remaining() / 1'000'000'000);
  out.set_grantedttl(l->TTL());
  if (r.keys()) {
    for (const auto& k : l->Keys()) out.add_keys(k);
  }
  return out;
}

base::Result<pb::AlarmResponse> HoardServer::Alarm(const Context& ctx, const pb::AlarmRequest& r) {
  pb::InternalRaftRequest ir;
  *ir.mutable_alarm() = r;
  return Answer<pb::AlarmResponse>(ProcessOnce(ctx, std::move(ir)));
}

// ---- Authentication ----------------------------------------------------------

#define UNICORV_HS_AUTH_OP(Method, Req, Resp, field, retry)                                  \
  base::Result<pb::Resp> HoardServer::Method(const Context& ctx, const pb::Req& r) {        \
    pb::InternalRaftRequest ir;                                                               \
    *ir.mutable_##field() = r;                                                                \
    return Propose<pb::Resp>(ctx, std::move(ir), retry);                                      \
  }

UNICORV_HS_AUTH_OP(AuthEnable, AuthEnableRequest, AuthEnableResponse, auth_enable, false)
UNICORV_HS_AUTH_OP(AuthDisable, AuthDisableRequest, AuthDisableResponse, auth_disable, true)
UNICORV_HS_AUTH_OP(UserDelete, AuthUserDeleteRequest, AuthUserDeleteResponse, auth_user_delete, true)
UNICORV_HS_AUTH_OP(UserGrantRole, AuthUserGrantRoleRequest, AuthUserGrantRoleResponse, auth_user_grant_role, true)
UNICORV_HS_AUTH_OP(UserGet, AuthUserGetRequest, AuthUserGetResponse, auth_user_get, true)
UNICORV_HS_AUTH_OP(UserList, AuthUserListRequest, AuthUserListResponse, auth_user_list, true)
UNICORV_HS_AUTH_OP(UserRevokeRole, AuthUserRevokeRoleRequest, AuthUserRevokeRoleResponse, auth_user_revoke_role, true)
UNICORV_HS_AUTH_OP(RoleGet, AuthRoleGetRequest, AuthRoleGetResponse, auth_role_get, true)
UNICORV_HS_AUTH_OP(RoleList, AuthRoleListRequest, AuthRoleListResponse, auth_role_list, true)
UNICORV_HS_AUTH_OP(RoleRevokePermission, AuthRoleRevokePermissionRequest, AuthRoleRevokePermissionResponse,
                   auth_role_revoke_permission, true)
UNICORV_HS_AUTH_OP(RoleDelete, AuthRoleDeleteRequest, AuthRoleDeleteResponse, auth_role_delete, true)
#undef UNICORV_HS_AUTH_OP

base::Result<pb::AuthRoleAddResponse> HoardServer::RoleAdd(const Context& ctx, const pb::AuthRoleAddRequest& r) {
  UNICORV_RETURN_IF_ERROR(auth::ValidateRoleName(r.name()));
  pb::InternalRaftRequest ir;
  *ir.mutable_auth_role_add() = r;
  return Propose<pb::AuthRoleAddResponse>(ctx, std::move(ir), true);
}

base::Result<pb::AuthRoleGrantPermissionResponse> HoardServer::RoleGrantPermission(
    const Context& ctx, const pb::AuthRoleGrantPermissionRequest& r) {
  UNICORV_RETURN_IF_ERROR(auth::ValidateGrantPermission(r));
  pb::InternalRaftRequest ir;
  *ir.mutable_auth_role_grant_permission() = r;
  return Propose<pb::AuthRoleGrantPermissionResponse>(ctx, std::move(ir), true);
}

base::Result<pb::AuthUserAddResponse> HoardServer::UserAdd(const Context& ctx, pb::AuthUserAddRequest r) {
  UNICORV_RETURN_IF_ERROR(auth::ValidateUserName(r.name()));
  UNICORV_ASSIGN_OR_RETURN(std::string hash, auth::HashPassword(r.password()));
  r.set_password(std::move(hash));
  pb::InternalRaftRequest ir;
  *ir.mutable_auth_user_add() = std::move(r);
  return Propose<pb::AuthUserAddResponse>(ctx, std::move(ir), true);
}

base::Result<pb::AuthUserChangePasswordResponse> HoardServer::UserChangePassword(
    const Context& ctx, pb::AuthUserChangePasswordRequest r) {
  UNICORV_ASSIGN_OR_RETURN(std::string hash, auth::HashPassword(r.password()));
  r.set_password(std::move(hash));
  pb::InternalRaftRequest ir;
  *ir.mutable_auth_user_change_password() = std::move(r);
  return Propose<pb::AuthUserChangePasswordResponse>(ctx, std::move(ir), true);
}

base::Result<pb::AuthenticateResponse> HoardServer::Authenticate(const Context& ctx,
                                                                 const pb::AuthenticateRequest& r) {
  UNICORV_RETURN_IF_ERROR(LinearizableReadNotify(ctx));
  while (true) {
    auto rev = auth_->CheckPassword(r.name(), r.password());
    if (!rev.ok()) {
      base::LogError("invalid authentication request to user {} was issued", r.name());
      return rev.status();
    }
    UNICORV_ASSIGN_OR_RETURN(std::string token, auth_->GenSimpleToken());
    pb::InternalRaftRequest ir;
    ir.mutable_authenticate()->set_name(r.name());
    ir.mutable_authenticate()->set_simple_token(token);
    auto resp = Propose<pb::AuthenticateResponse>(ctx, std::move(ir), false);
    if (!resp.ok()) return resp;
    if (auth_->Revision() == *rev) return resp;
    base::LogInfo("revision when password checked is obsolete, retrying");
  }
}

// ---- Linearizable reads -----------------------------------------------------

base::Status HoardServer::LinearizableReadNotify(const Context& ctx) {
  std::shared_ptr<ReadNotifier> nr;
  {
    std::shared_lock lock(read_mu_);
    nr = read_notifier_;
  }
  {
    std::lock_guard lock(readwait_mu_);
    readwait_ = true;
  }
  readwait_cv_.notify_one();
  switch (WaitFor(nr->c, ctx, std::nullopt)) {
    case Notifier::Outcome::kDelivered:
      return nr->err;
    case Notifier::Outcome::kStopped:
      return done_.stop_requested() ? ErrServerStopped() : ErrRequestCancelled();
    case Notifier::Outcome::kDeadline:
      return ErrRequestTimedOut();
  }
  return ErrRequestTimedOut();
}

void HoardServer::LinearizableReadLoop(std::stop_token stop) {
  while (true) {
    const std::string rctx = Uint64BE(req_id_gen_->Next());
    {
      std::unique_lock lock(readwait_mu_);
      if (!readwait_cv_.wait(lock, stop, [&] { return readwait_; })) return;
      readwait_ = false;
    }
    auto next = std::make_shared<ReadNotifier>();
    std::shared_ptr<ReadNotifier> nr;
    {
      std::unique_lock lock(read_mu_);
      nr = std::move(read_notifier_);
      read_notifier_ = next;
    }
    base::Status st = node_->ReadIndex(Context::WithTimeout(cfg_.ReqTimeout()), rctx);
    if (!st.ok()) {
      if (st == raft::ErrNodeStopped()) return;
      base::LogError("failed to get read index from raft: {}", st.message());
      nr->err = st;
      nr->c.Deliver(std::nullopt);
      continue;
    }
    std::optional<raft::ReadState> rs;
    while (true) {
      std::unique_lock lock(read_state_mu_);
      bool got = read_state_cv_.wait_for(lock, stop, cfg_.ReqTimeout(), [&] { return read_state_.has_value(); });
      if (stop.stop_requested()) return;
      if (!got) {
        base::LogWarning("timed out waiting for read index response");
        break;
      }
      raft::ReadState s = *read_state_;
      read_state_.reset();
      if (s.RequestCtx == rctx) {
        rs = s;
        break;
      }
      base::LogWarning("ignored out-of-date read index response (want {}, got {})", rctx, s.RequestCtx);
    }
    if (!rs) {
      nr->err = ErrRequestTimedOut();
      nr->c.Deliver(std::nullopt);
      continue;
    }
    if (applied_index_.load() < rs->Index) {
      if (apply_wait_.Wait(rs->Index)->Wait(std::nullopt, stop) != Notifier::Outcome::kDelivered) return;
    }
    nr->c.Deliver(std::nullopt);
  }
}

}  // namespace unicorv::hoard::hoardserver
