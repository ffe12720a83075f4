/*
 * Turns each administration operation into a gRPC request and hands back the response or an error.
 * Calls travel one of three ways: a single send through Unary, a send run by the retry policy
 * plain_, or Looped, which repeats with a growing attempt number until success, a halting error or
 * the end of the context. In all of them a Call ties the request to the context and the decorator,
 * and closed() has to be checked before the stub is used. Snapshots differ in that the Call and
 * its stream live on inside the returned reader.
 */
#include "hoard/clientv3/admin.h"

namespace unicorv::hoard::clientv3 {

namespace {

// One unary call; `wait` switches fail-fast off.
template <typename Resp, typename F>
base::Result<Resp> Unary(const Context& ctx, bool wait, const CallDecorator& decorate, F&& send) {
  Resp resp;
  // The Call must stay alive until send returns: it owns the grpc context in use and the link that
  // cancels it when ctx ends.
  Call call(ctx, wait, decorate);
  // When the decorator has refused the call, nothing may be sent. ErrConnClosing is returned as it
  // is, without going through ToErr.
  if (call.closed()) return ErrConnClosing();
  base::Status err = FromGrpc(send(&call.grpc, &resp));
  if (!err.ok()) return ToErr(ctx, err);
  return resp;
}

// Repeats `once` while the error is not halting, pausing between attempts.
template <typename Resp, typename F>
base::Result<Resp> Looped(const Context& ctx, Backoff& backoff, F&& once) {
  // There is no limit on attempts. The first failure pauses for Delay(0), the second for Delay(1),
  // and so on; a caller who wants a bound has to put it in ctx.
  for (int attempt = 0;; ++attempt) {
    // A new response for each attempt, so nothing written by a failed one reaches the caller.
    Resp resp;
    base::Status err = once(&resp);
    if (err.ok()) return resp;
    // The halting test comes first, so such an error returns without a pause. If the wait is what
    // ends the loop, the caller gets the error of the last attempt, mapped by ToErr.
    if (IsHaltErr(ctx, err) || ctx.WaitFor(backoff.Delay(attempt))) return ToErr(ctx, err);
  }
}

}  // namespace

// Fail-fast, and repeated only if plain_ chooses to run the lambda again; it is not wrapped in
// Looped as MemberUpdate is.
base::Result<pb::MemberAddResponse> Cluster::MemberAdd(
    const Context& ctx, const std::vector<std::string>& peer_urls) const {
  pb::MemberAddRequest req;
  for (const auto& u : peer_urls) req.add_peerurls(u);
  pb::MemberAddResponse resp;
  base::Status err = plain_(ctx, [&](const Context& c) {
    // Built inside the lambda because a grpc::ClientContext serves one RPC only, so each run needs
    // its own. It is bound to the context that plain_ passes in, not to the outer ctx.
    Call call(c, false, decorate_);
    if (call.closed()) return ErrConnClosing();
    return FromGrpc(stub_->MemberAdd(&call.grpc, req, &resp));
  });
  if (!err.ok()) return ToErr(ctx, err);
  return resp;
}

// Takes the same path as MemberAdd: the request is built once and shared by every run of the
// lambda, while the Call is made anew.
base::Result<pb::MemberRemoveResponse> Cluster::MemberRemove(const Context& ctx,
                                                             uint64_t id) const {
  pb::MemberRemoveRequest req;
  req.set_id(id);
  pb::MemberRemoveResponse resp;
  base::Status err = plain_(ctx, [&](const Context& c) {
    Call call(c, false, decorate_);
    if (call.closed()) return ErrConnClosing();
    return FromGrpc(stub_->MemberRemove(&call.grpc, req, &resp));
  });
  if (!err.ok()) return ToErr(ctx, err);
  return resp;
}

// Two layers of repetition: plain_ runs inside each attempt of Looped, which adds the backoff
// pauses. A repeat names the same id and the same URLs, so sending it again after a lost answer
// asks for the same end state.
base::Result<pb::MemberUpdateResponse> Cluster::MemberUpdate(
    const Context& ctx, uint64_t id, const std::vector<std::string>& peer_urls) const {
  return Looped<pb::MemberUpdateResponse>(ctx, *backoff_, [&](pb::MemberUpdateResponse* out) {
    return plain_(ctx, [&](const Context& c) {
      pb::MemberUpdateRequest req;
      req.set_id(id);
      for (const auto& u : peer_urls) req.add_peerurls(u);
      Call call(c, true, decorate_);
      if (call.closed()) return ErrConnClosing();
      return FromGrpc(stub_->MemberUpdate(&call.grpc, req, out));
    });
  });
}

// Looped alone does the repeating here; plain_ is not involved. The call waits for a ready
// connection instead of failing fast.
base::Result<pb::MemberListResponse> Cluster::MemberList(const Context& ctx) const {
  return Looped<pb::MemberListResponse>(ctx, *backoff_, [&](pb::MemberListResponse* out) {
    Call call(ctx, true, decorate_);
    if (call.closed()) return ErrConnClosing();
    return FromGrpc(stub_->MemberList(&call.grpc, pb::MemberListRequest(), out));
  });
}

// Sends GET with member and alarm left unset, and repeats through Looped. The same Alarm RPC also
// serves DisarmOne, where the action is DEACTIVATE.
base::Result<pb::AlarmResponse> Maintenance::AlarmList(const Context& ctx) const {
  pb::AlarmRequest req;
  req.set_action(pb::AlarmRequest::GET);
  return Looped<pb::AlarmResponse>(ctx, *backoff_, [&](pb::AlarmResponse* out) {
    Call call(ctx, true, decorate_);
    if (call.closed()) return ErrConnClosing();
    return FromGrpc(stub_->Alarm(&call.grpc, req, out));
  });
}

base::Result<pb::AlarmResponse> Maintenance::AlarmDisarm(const Context& ctx,
                                                         const pb::AlarmMember& m) const {
  // Both parts must match. Member 7 with NONE, or member 0 with a specific alarm, skips the
  // listing and goes to DisarmOne as a single request.
  if (m.memberid() == 0 && m.alarm() == pb::NONE) {
    // If the listing fails, its error is returned before anything has been disarmed.
    UNICORV_ASSIGN_OR_RETURN(pb::AlarmResponse list, AlarmList(ctx));
    pb::AlarmResponse all;
    // Each listed alarm is disarmed by one call of its own, so one that the
    // server lists as member 0 with no type is not read as "every alarm"
    // again, which would list and recurse without end.
    for (const auto& a : list.alarms()) {
      // The first failure ends the loop and returns only the error. With three alarms listed and
      // the second failing, the first is already disarmed, the third is not tried, and the answer
      // for the first is dropped.
      UNICORV_ASSIGN_OR_RETURN(pb::AlarmResponse one, DisarmOne(ctx, a));
      // Only the alarm entries are gathered; other fields of the single answers are not carried
      // into the combined one.
      for (const auto& d : one.alarms()) *all.add_alarms() = d;
    }
    return all;
  }
  return DisarmOne(ctx, m);
}

// Passes member and alarm on unchanged, even 0 and NONE, and goes through Unary, so a failed call
// is not repeated.
base::Result<pb::AlarmResponse> Maintenance::DisarmOne(const Context& ctx, const pb::AlarmMember& m) const {
  pb::AlarmRequest req;
  req.set_action(pb::AlarmRequest::DEACTIVATE);
  req.set_memberid(m.memberid());
  req.set_alarm(m.alarm());
  return Unary<pb::AlarmResponse>(ctx, true, decorate_, [&](auto* c, auto* out) {
    return stub_->Alarm(c, req, out);
  });
}

base::Result<pb::DefragmentResponse> Maintenance::Defragment(const Context& ctx,
                                                             const std::string& endpoint) const {
  // Works on the endpoint the caller names, over a connection of its own, and not through stub_.
  // Since Unary blocks until the call is over, the local connection and stub live long enough. The
  // context bounds the RPC but is not handed to dial_.
  auto conn = dial_(endpoint);
  if (!conn.ok()) return ToErr(ctx, conn.status());
  auto stub = pb::Maintenance::NewStub(*conn);
  return Unary<pb::DefragmentResponse>(ctx, true, decorate_, [&](auto* c, auto* out) {
    return stub->Defragment(c, pb::DefragmentRequest(), out);
  });
}

// Dials the named endpoint as Defragment does, so the answer comes from that endpoint and not from
// whichever one stub_ uses.
base::Result<pb::StatusResponse> Maintenance::Status(const Context& ctx,
                                                     const std::string& endpoint) const {
  auto conn = dial_(endpoint);
  if (!conn.ok()) return ToErr(ctx, conn.status());
  auto stub = pb::Maintenance::NewStub(*conn);
  return Unary<pb::StatusResponse>(ctx, true, decorate_, [&](auto* c, auto* out) {
    return stub->Status(c, pb::StatusRequest(), out);
  });
}

namespace {
// Keeps one server stream open between Read calls. A null stream_ means the Call was refused,
// which shows up as ErrConnClosing on Read and not at construction.
class StreamSnapshot : public SnapshotReader {
 public:
  StreamSnapshot(const Context& ctx, pb::Maintenance::StubInterface& stub,
                 const CallDecorator& decorate)
      : call_(ctx, true, decorate),
        stream_(call_.closed() ? nullptr : stub.Snapshot(&call_.grpc, pb::SnapshotRequest())) {}
  // A reader dropped before the end cancels first, so that Finish need not wait for the rest of
  // the snapshot. After done_ is set this is skipped, because Finish has already been called and
  // may be called only once per stream.
  ~StreamSnapshot() override {
    if (!done_ && stream_) {
      call_.grpc.TryCancel();
      (void)stream_->Finish();
    }
  }
  base::Result<std::string> Read() override {
    if (!stream_) return ErrConnClosing();
    if (done_) return std::string();
    pb::SnapshotResponse msg;
    while (stream_->Read(&msg)) {
      // Empty blobs are skipped because an empty string tells the caller that the snapshot is
      // over. Blobs "ab", "" and "cd" are read as "ab", "cd" and then "".
      if (!msg.blob().empty()) return std::move(*msg.mutable_blob());
    }
    // Read returning false says only that no more messages come; Finish tells a normal end from a
    // broken stream.
    done_ = true;
    base::Status err = FromGrpc(stream_->Finish());
    if (!err.ok()) return err;
    return std::string();
  }

 private:
  // Must be declared before stream_: the stream's initializer uses call_, and destruction in
  // reverse order releases the stream while its grpc context still exists.
  Call call_;
  std::unique_ptr<grpc::ClientReaderInterface<pb::SnapshotResponse>> stream_;
  bool done_ = false;
};
}  // namespace

// Succeeds even when the client is closed; that error, like any failure of the stream, is reported
// by the reader's Read.
base::Result<std::unique_ptr<SnapshotReader>> Maintenance::Snapshot(const Context& ctx) const {
  return std::unique_ptr<SnapshotReader>(new StreamSnapshot(ctx, *stub_.Get(), decorate_));
}

// Expands to a whole method body and relies on ctx, decorate_ and stub_ being in scope. `fill` is
// one expression run on req: several setters are joined by commas inside parentheses, since bare
// commas would split the macro's arguments, and (void)0 stands for no fields. Each call is sent
// once, with no retry layer.
#define UNICORV_AUTH_CALL(Method, Wait, Req, Resp, fill)                          \
  \
  pb::Req req;                                                                    \
  fill;                                                                           \
  return Unary<pb::Resp>(ctx, Wait, decorate_,                                    \
                         [&](auto* c, auto* out) { return stub_->Method(c, req, out); })

// Wait is true here, as in AuthDisable, Authenticate and the Get and List calls; the calls that
// change users, roles or permissions pass false and fail fast.
base::Result<pb::AuthEnableResponse> Auth::AuthEnable(const Context& ctx) const {
  UNICORV_AUTH_CALL(AuthEnable, true, AuthEnableRequest, AuthEnableResponse, (void)0);
}
base::Result<pb::AuthDisableResponse> Auth::AuthDisable(const Context& ctx) const {
  UNICORV_AUTH_CALL(AuthDisable, true, AuthDisableRequest, AuthDisableResponse, (void)0);
}
base::Result<pb::AuthUserAddResponse> Auth::UserAdd(const Context& ctx, const std::string& name,
                                                    const std::string& password) const {
  UNICORV_AUTH_CALL(UserAdd, false, AuthUserAddRequest, AuthUserAddResponse,
                    (req.set_name(name), req.set_password(password)));
}
base::Result<pb::AuthUserDeleteResponse> Auth::UserDelete(const Context& ctx,
                                                          const std::string& name) const {
  UNICORV_AUTH_CALL(UserDelete, false, AuthUserDeleteRequest, AuthUserDeleteResponse,
                    req.set_name(name));
}
base::Result<pb::AuthUserChangePasswordResponse> Auth::UserChangePassword(
    const Context& ctx, const std::string& name, const std::string& password) const {
  UNICORV_AUTH_CALL(UserChangePassword, false, AuthUserChangePasswordRequest,
                    AuthUserChangePasswordResponse,
                    (req.set_name(name), req.set_password(password)));
}
base::Result<pb::AuthUserGrantRoleResponse> Auth::UserGrantRole(const Context& ctx,
                                                                const std::string& user,
                                                                const std::string& role) const {
  UNICORV_AUTH_CALL(UserGrantRole, false, AuthUserGrantRoleRequest, AuthUserGrantRoleResponse,
                    (req.set_user(user), req.set_role(role)));
}
base::Result<pb::AuthUserGetResponse> Auth::UserGet(const Context& ctx,
                                                    const std::string& name) const {
  UNICORV_AUTH_CALL(UserGet, true, AuthUserGetRequest, AuthUserGetResponse, req.set_name(name));
}
base::Result<pb::AuthUserListResponse> Auth::UserList(const Context& ctx) const {
  UNICORV_AUTH_CALL(UserList, true, AuthUserListRequest, AuthUserListResponse, (void)0);
}
// The user goes into the field `name` here, whereas the request of UserGrantRole calls it `user`.
base::Result<pb::AuthUserRevokeRoleResponse> Auth::UserRevokeRole(const Context& ctx,
                                                                  const std::string& name,
                                                                  const std::string& role) const {
  UNICORV_AUTH_CALL(UserRevokeRole, false, AuthUserRevokeRoleRequest, AuthUserRevokeRoleResponse,
                    (req.set_name(name), req.set_role(role)));
}
base::Result<pb::AuthRoleAddResponse> Auth::RoleAdd(const Context& ctx,
                                                    const std::string& name) const {
  UNICORV_AUTH_CALL(RoleAdd, false, AuthRoleAddRequest, AuthRoleAddResponse, req.set_name(name));
}
// The role goes into `name`, and key, range end and type into the nested perm message.
// mutable_perm creates that message on first use and returns the same one afterwards, so the three
// setters fill one permission.
base::Result<pb::AuthRoleGrantPermissionResponse> Auth::RoleGrantPermission(
    const Context& ctx, const std::string& name, const std::string& key,
    const std::string& range_end, ::authpb::Permission::Type perm) const {
  UNICORV_AUTH_CALL(RoleGrantPermission, false, AuthRoleGrantPermissionRequest,
                    AuthRoleGrantPermissionResponse,
                    (req.set_name(name), req.mutable_perm()->set_key(key),
                     req.mutable_perm()->set_range_end(range_end),
                     req.mutable_perm()->set_permtype(perm)));
}
base::Result<pb::AuthRoleGetResponse> Auth::RoleGet(const Context& ctx,
                                                    const std::string& role) const {
  UNICORV_AUTH_CALL(RoleGet, true, AuthRoleGetRequest, AuthRoleGetResponse, req.set_role(role));
}
base::Result<pb::AuthRoleListResponse> Auth::RoleList(const Context& ctx) const {
  UNICORV_AUTH_CALL(RoleList, true, AuthRoleListRequest, AuthRoleListResponse, (void)0);
}
// Key and range end sit directly on this request, not in a nested permission as in
// RoleGrantPermission, and no permission type is sent.
base::Result<pb::AuthRoleRevokePermissionResponse> Auth::RoleRevokePermission(
    const Context& ctx, const std::string& role, const std::string& key,
    const std::string& range_end) const {
  UNICORV_AUTH_CALL(RoleRevokePermission, false, AuthRoleRevokePermissionRequest,
                    AuthRoleRevokePermissionResponse,
                    (req.set_role(role), req.set_key(key), req.set_range_end(range_end)));
}
base::Result<pb::AuthRoleDeleteResponse> Auth::RoleDelete(const Context& ctx,
                                                          const std::string& role) const {
  UNICORV_AUTH_CALL(RoleDelete, false, AuthRoleDeleteRequest, AuthRoleDeleteResponse,
                    req.set_role(role));
}
// Runs the same decorator as the other calls, so a refusal there ends this one with ErrConnClosing
// too.
base::Result<pb::AuthenticateResponse> Auth::Authenticate(const Context& ctx,
                                                          const std::string& name,
                                                          const std::string& password) const {
  UNICORV_AUTH_CALL(Authenticate, true, AuthenticateRequest, AuthenticateResponse,
                    (req.set_name(name), req.set_password(password)));
}

#undef UNICORV_AUTH_CALL

}  // namespace unicorv::hoard::clientv3
