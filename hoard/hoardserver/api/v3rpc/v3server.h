// What the version-3 gRPC services need of the store server. The server core
// implements it; tests use a fake. Operations get the call's context and the
// wire request and answer the wire response or one of the server's errors,
// which the services map onto the API's vocabulary.
//
// Thread safety: every operation may be called from many request threads at
// once. The asynchronous forms run `done` exactly once, on any thread (also
// the caller's, before they return); `done` must not block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/executor.h"
#include "base/shares.h"
#include "base/status.h"
#include "hoard/auth/store.h"
#include "hoard/hoardserver/hoardserverpb/auth_calls.h"
#include "hoard/hoardserver/hoardserverpb/raft_internal.pb.h"
#include "hoard/hoardserver/hoardserverpb/rpc.pb.h"
#include "hoard/mvcc/backend/backend.h"
#include "hoard/mvcc/watchable_store.h"

namespace unicorv::hoard::hoardserver::api::v3rpc {

namespace pb = ::hoardserverpb;

// The parts of a gRPC call the server looks at.
struct CallContext {
  // The first value of the "token" metadata, if any.
  std::optional<std::string> token;
  // Requested when the call ends early: cancelled by the client, its
  // connection broken, or the server stopping.
  std::stop_token cancel;
  // The call's own deadline, if it has one.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Where a write's answer is made, when the caller has a loop of its own
  // for it; unset: on the thread that ends the call.
  std::shared_ptr<base::Executor> answer_on;
  // Who the caller is before its token is checked: its connection's
  // certificate name, else its address.
  base::ShareOwner owner;
};

template <typename T>
using Done = std::function<void(base::Result<T>)>;

class V3Server {
 public:
  virtual ~V3Server() = default;

  // Identity and state, read at every call.
  virtual uint64_t ClusterID() = 0;
  virtual uint64_t ID() = 0;
  virtual uint64_t Term() = 0;
  virtual uint64_t Leader() = 0;  // 0: none
  virtual uint64_t Index() = 0;
  virtual bool IsCapabilityEnabled(std::string_view capability) = 0;
  // TickMs x ElectionTicks.
  virtual std::chrono::milliseconds ElectionTimeout() = 0;
  // Whether the backend space quota has room for the request.
  virtual bool QuotaAvailable(const google::protobuf::Message& request) = 0;

  virtual base::Result<pb::RangeResponse> Range(const CallContext&, const pb::RangeRequest&) = 0;
  virtual base::Result<pb::PutResponse> Put(const CallContext&, const pb::PutRequest&) = 0;
  virtual base::Result<pb::DeleteRangeResponse> DeleteRange(const CallContext&, const pb::DeleteRangeRequest&) = 0;
  virtual base::Result<pb::TxnResponse> Txn(const CallContext&, const pb::TxnRequest&) = 0;
  virtual base::Result<pb::CompactionResponse> Compact(const CallContext&, const pb::CompactionRequest&) = 0;

  // The operations that wait for the log or a read point, without holding
  // the caller's thread while they wait. The request need only live until
  // the call returns.
  virtual void RangeAsync(const CallContext&, const pb::RangeRequest&, Done<pb::RangeResponse> done) = 0;
  virtual void PutAsync(const CallContext&, const pb::PutRequest&, Done<pb::PutResponse> done) = 0;
  // PutAsync of the put in `entry`, the log entry it is proposed as: a
  // server that proposes it as it is copies no key or value. `entry` is
  // the server's from here on.
  virtual void PutAsync(const CallContext& cc, std::shared_ptr<pb::InternalRaftRequest> entry,
                        Done<pb::PutResponse> done) {
    PutAsync(cc, entry->put(), std::move(done));
  }
  virtual void DeleteRangeAsync(const CallContext&, const pb::DeleteRangeRequest&,
                                Done<pb::DeleteRangeResponse> done) = 0;
  virtual void TxnAsync(const CallContext&, const pb::TxnRequest&, Done<pb::TxnResponse> done) = 0;
  // TxnAsync of a request that `r` holds unchanged until `done` has run: a
  // server may propose a write in it without copying it into the log entry.
  virtual void TxnAsync(const CallContext& cc, std::shared_ptr<const pb::TxnRequest> r, Done<pb::TxnResponse> done) {
    TxnAsync(cc, *r, std::move(done));
  }
  virtual void LeaseGrantAsync(const CallContext&, const pb::LeaseGrantRequest&, Done<pb::LeaseGrantResponse> done) = 0;
  virtual void LeaseRevokeAsync(const CallContext&, const pb::LeaseRevokeRequest&,
                                Done<pb::LeaseRevokeResponse> done) = 0;
  virtual void AlarmAsync(const CallContext&, const pb::AlarmRequest&, Done<pb::AlarmResponse> done) = 0;

  virtual base::Result<pb::LeaseGrantResponse> LeaseGrant(const CallContext&, const pb::LeaseGrantRequest&) = 0;
  virtual base::Result<pb::LeaseRevokeResponse> LeaseRevoke(const CallContext&, const pb::LeaseRevokeRequest&) = 0;
  // The new TTL in seconds.
  virtual base::Result<int64_t> LeaseRenew(const CallContext&, int64_t id) = 0;
  virtual base::Result<pb::LeaseTimeToLiveResponse> LeaseTimeToLive(const CallContext&,
                                                                    const pb::LeaseTimeToLiveRequest&) = 0;
  // The keys attached to a lease (none for an unknown lease).
  virtual std::vector<std::string> LeaseKeys(int64_t id) = 0;

  virtual base::Result<pb::AlarmResponse> Alarm(const CallContext&, const pb::AlarmRequest&) = 0;
  virtual std::vector<pb::Member> Members() = 0;
  virtual base::Status RemoveMember(const CallContext&, uint64_t id) = 0;
  virtual base::Status UpdateMember(const CallContext&, uint64_t id, std::vector<std::string> peer_urls) = 0;
  // Adds a member with these (checked, sorted) peer URLs; answers its ID.
  virtual base::Result<uint64_t> AddMember(const CallContext&, std::vector<std::string> peer_urls) = 0;

  // The server's key space, backend and auth store; they outlive the calls.
  virtual mvcc::WatchableStore& KV() = 0;
  virtual mvcc::backend::Backend& Backend() = 0;
  virtual auth::AuthStore& AuthStore() = 0;

  // The Authenticator operations of the request path, one per entry of
  // the auth call list.
#define UNICORV_V3SERVER_AUTH(Method, Req, Resp, field, retry) \
  virtual base::Result<pb::Resp> Method(const CallContext&, const pb::Req&) = 0;
  UNICORV_HOARD_AUTH_CALLS(UNICORV_V3SERVER_AUTH)
#undef UNICORV_V3SERVER_AUTH
};

}  // namespace unicorv::hoard::hoardserver::api::v3rpc
