// Lease: grant, revoke, ask for the remaining time of, and renew leases.
//
// Grant and Revoke go through both retry policies (a call that never reached a
// ready connection is repeated once one is ready; a refused token is
// refreshed). Errors are mapped by ToErr.
//
// Thread safety: any number of threads may call a Lease at once.
#pragma once

#include <memory>

#include "base/status.h"
#include "hoard/clientv3/call.h"
#include "hoard/clientv3/op.h"
#include "hoard/clientv3/retry.h"
#include "hoard/hoardserver/hoardserverpb/rpc.grpc.pb.h"

namespace unicorv::hoard::clientv3 {

using LeaseGrantResponse = pb::LeaseGrantResponse;
using LeaseRevokeResponse = pb::LeaseRevokeResponse;
using LeaseKeepAliveResponse = pb::LeaseKeepAliveResponse;
using LeaseTimeToLiveResponse = pb::LeaseTimeToLiveResponse;

struct LeaseRemote {
  std::shared_ptr<pb::Lease::StubInterface> stub;
  RetryPolicy plain;
  RetryPolicy auth;
  CallDecorator decorate;
  std::shared_ptr<Backoff> backoff;
};

class Lease {
 public:
  explicit Lease(LeaseRemote r) : r_(std::move(r)) {}

  // `ttl` in seconds; the store chooses the ID.
  base::Result<LeaseGrantResponse> Grant(const Context& ctx, int64_t ttl) const;
  base::Result<LeaseRevokeResponse> Revoke(const Context& ctx, LeaseID id) const;
  // With `keys`, the answer lists the keys attached to the lease.
  base::Result<LeaseTimeToLiveResponse> TimeToLive(const Context& ctx, LeaseID id,
                                                   bool keys = false) const;
  // One renewal over a stream of its own. A lease the store does not know
  // fails with "hoardserver: requested lease not found".
  base::Result<LeaseKeepAliveResponse> KeepAliveOnce(const Context& ctx, LeaseID id) const;

 private:
  template <typename F>
  base::Status Loop(const Context& ctx, F&& once) const;
  LeaseRemote r_;
};

}  // namespace unicorv::hoard::clientv3
