// Lease: grant, revoke, ask for the remaining time of, and renew leases.
//
// Grant and Revoke go through both retry policies (a call that never reached a
// ready connection is repeated once one is ready; a refused token is
// refreshed). Errors are mapped by ToErr.
//
// Thread safety: any number of threads may call a Lease at once.
#pragma once

#include <memory>
#include <thread>

#include "base/mutex.h"
#include "base/status.h"
#include "hoard/clientv3/call.h"
#include "hoard/clientv3/local_kv.h"
#include "hoard/clientv3/op.h"
#include "hoard/clientv3/retry.h"
#include "hoard/clientv3/stub_ref.h"
#include "hoard/clientv3/watch.h"
#include "hoard/hoardserver/hoardserverpb/rpc.grpc.pb.h"

namespace unicorv::hoard::clientv3 {

using LeaseGrantResponse = pb::LeaseGrantResponse;
using LeaseRevokeResponse = pb::LeaseRevokeResponse;
using LeaseKeepAliveResponse = pb::LeaseKeepAliveResponse;
using LeaseTimeToLiveResponse = pb::LeaseTimeToLiveResponse;

// A listener's queue of keep-alive answers. It holds 16 answers; a listener
// that does not read misses later ones (the lease is then renewed on every
// tick). The queue closes when the lease ends, expires, or its context ends.
class KeepAliveQueue {
 public:
  static constexpr size_t kCapacity = 16;
  // Blocks for the next answer; none once closed.
  std::optional<LeaseKeepAliveResponse> Next();
  // False when the queue is full or closed.
  bool Offer(const LeaseKeepAliveResponse& r);
  void Close();

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<LeaseKeepAliveResponse> q_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};
using KeepAliveChan = std::shared_ptr<KeepAliveQueue>;

struct LeaseRemote {
  StubRef<pb::Lease::StubInterface> stub;
  RetryPolicy plain;
  RetryPolicy auth;
  CallDecorator decorate;
  std::shared_ptr<Backoff> backoff;
  // Unset, or set with no member: every grant goes through the stub.
  std::shared_ptr<const LocalRoute> local;
};

class Lease {
 public:
  // `first_timeout`: how long a new keep-alive waits for its first answer.
  Lease(LeaseRemote r, std::chrono::milliseconds first_timeout);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Stops the keep-alive machinery; closes every listener queue.
  void Close();

  // `ttl` in seconds; the store chooses the ID.
  base::Result<LeaseGrantResponse> Grant(const Context& ctx, int64_t ttl) const;
  // Grant without waiting for the member of this process: `done` runs once
  // with what Grant would return, on the member's thread that has the
  // answer, or on this one before the call returns; it must not block. An
  // answer Grant would take again (no member to answer, a failure that does
  // not halt) is taken by Grant on a thread of the shared pool; where the
  // calls go over the connection, this is Grant on this thread.
  void GrantAsync(const Context& ctx, int64_t ttl, std::function<void(base::Result<LeaseGrantResponse>)> done) const;
  base::Result<LeaseRevokeResponse> Revoke(const Context& ctx, LeaseID id) const;
  // With `keys`, the answer lists the keys attached to the lease.
  base::Result<LeaseTimeToLiveResponse> TimeToLive(const Context& ctx, LeaseID id,
                                                   bool keys = false) const;
  // One renewal over a stream of its own. A lease the store does not know
  // fails with "hoardserver: requested lease not found".
  base::Result<LeaseKeepAliveResponse> KeepAliveOnce(const Context& ctx, LeaseID id) const;
  // Keeps the lease alive while `ctx` runs; answers arrive on the queue.
  // After the machinery has halted: a closed queue and ErrKeepAliveHalted
  // with the reason.
  std::pair<KeepAliveChan, base::Status> KeepAlive(const Context& ctx, LeaseID id);

 private:
  // One renewal over a stream opened for it alone; the stream ends when
  // this returns.
  base::Status KeepAliveOnceAttempt(const Context& ctx, LeaseID id, LeaseKeepAliveResponse* resp) const;
  template <typename F>
  base::Status Loop(const Context& ctx, F&& once) const;
  struct Keeper;
  LeaseRemote r_;
  std::shared_ptr<Keeper> k_;
};

}  // namespace unicorv::hoard::clientv3
