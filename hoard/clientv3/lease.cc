#include "hoard/clientv3/lease.h"

#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"

namespace unicorv::hoard::clientv3 {

namespace rpctypes = hoardserver::api::v3rpc::rpctypes;

base::Result<LeaseGrantResponse> Lease::Grant(const Context& ctx, int64_t ttl) const {
  pb::LeaseGrantRequest req;
  req.set_ttl(ttl);
  LeaseGrantResponse resp;
  RpcFunc once = [&](const Context& c) {
    Call call(c, false, r_.decorate);
    return FromGrpc(r_.stub->LeaseGrant(&call.grpc, req, &resp));
  };
  RpcFunc inner = [&](const Context& c) { return r_.plain(c, once); };
  base::Status err = Loop(ctx, [&] { return r_.auth(ctx, inner); });
  if (!err.ok()) return err;
  return resp;
}

base::Result<LeaseRevokeResponse> Lease::Revoke(const Context& ctx, LeaseID id) const {
  pb::LeaseRevokeRequest req;
  req.set_id(id);
  LeaseRevokeResponse resp;
  RpcFunc once = [&](const Context& c) {
    Call call(c, false, r_.decorate);
    return FromGrpc(r_.stub->LeaseRevoke(&call.grpc, req, &resp));
  };
  RpcFunc inner = [&](const Context& c) { return r_.plain(c, once); };
  base::Status err = Loop(ctx, [&] { return r_.auth(ctx, inner); });
  if (!err.ok()) return err;
  return resp;
}

base::Result<LeaseTimeToLiveResponse> Lease::TimeToLive(const Context& ctx, LeaseID id,
                                                        bool keys) const {
  pb::LeaseTimeToLiveRequest req;
  req.set_id(id);
  req.set_keys(keys);
  LeaseTimeToLiveResponse resp;
  base::Status err = Loop(ctx, [&] {
    Call call(ctx, true, r_.decorate);
    return FromGrpc(r_.stub->LeaseTimeToLive(&call.grpc, req, &resp));
  });
  if (!err.ok()) return err;
  return resp;
}

base::Result<LeaseKeepAliveResponse> Lease::KeepAliveOnce(const Context& ctx, LeaseID id) const {
  LeaseKeepAliveResponse resp;
  base::Status err = Loop(ctx, [&] {
    Call call(ctx, true, r_.decorate);
    auto stream = r_.stub->LeaseKeepAlive(&call.grpc);
    pb::LeaseKeepAliveRequest req;
    req.set_id(id);
    bool got = stream->Write(req) && stream->Read(&resp);
    stream->WritesDone();
    call.grpc.TryCancel();
    base::Status s = FromGrpc(stream->Finish());
    if (got) return base::OkStatus();
    return s.ok() ? base::Unavailable("lease keep-alive stream ended") : s;
  });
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
