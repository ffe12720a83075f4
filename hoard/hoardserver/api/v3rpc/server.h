// The version-3 gRPC server over one store server: the KV, Watch, Lease,
// Cluster, Auth and Maintenance services, the capability and leader checks run
// before every call, and the leader monitor that cancels leader-requiring
// streams once the member has had no leader for three election timeouts.
//
// A base::Service: Start brings the monitors up (and, with ListenOn, its own
// listener); a stop cancels the running calls first, so the shutdown does not
// wait on them.
//
// Thread safety: configure (ListenOn or RegisterOn) before Start, from one
// thread; the services run on gRPC's threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/support/status.h>

#include "base/clock/clock.h"
#include "base/service.h"
#include "base/status.h"
#include "hoard/hoardserver/api/v3rpc/v3server.h"

namespace grpc {
class Server;
class ServerBuilder;
}

namespace unicorv::hoard::hoardserver::api::v3rpc {

// The KV and Lease services' unary calls for a caller in this process: what the
// service does after its capability and leader checks (the request's own
// checks, the server's operation, the header filled, the error mapped), then
// `finish` with the status the call ends with, at once or later from the
// server's threads. *out lives until then.
using Finish = std::function<void(const grpc::Status&)>;
void ServeRange(V3Server* s, const CallContext& cc, const pb::RangeRequest& r, pb::RangeResponse* out,
                Finish finish);
void ServePut(V3Server* s, const CallContext& cc, const pb::PutRequest& r, pb::PutResponse* out, Finish finish);
void ServeDeleteRange(V3Server* s, const CallContext& cc, const pb::DeleteRangeRequest& r,
                      pb::DeleteRangeResponse* out, Finish finish);
void ServeTxn(V3Server* s, const CallContext& cc, const pb::TxnRequest& r, pb::TxnResponse* out, Finish finish);
// ServeTxn of a request held until `finish` has run (V3Server::TxnAsync's
// held form).
void ServeHeldTxn(V3Server* s, const CallContext& cc, std::shared_ptr<const pb::TxnRequest> r, pb::TxnResponse* out,
                  Finish finish);
void ServeLeaseGrant(V3Server* s, const CallContext& cc, const pb::LeaseGrantRequest& r, pb::LeaseGrantResponse* out,
                     Finish finish);
void ServeLeaseRevoke(V3Server* s, const CallContext& cc, const pb::LeaseRevokeRequest& r,
                      pb::LeaseRevokeResponse* out, Finish finish);

// One of those calls by its encoded request, for a caller that carries the
// gRPC call itself (the client port's TLS front): what the service and its
// interceptor do with the call (the capability and leader checks, with
// `wants_leader` when the call asked for a leader; the counts), then
// `finish` with the status and, when it is OK, the encoded answer. Null for
// any other method or a request that does not decode: gRPC serves those.
// `method` is the call's path ("/package.Service/Method").
using EncodedFinish = std::function<void(const grpc::Status&, std::string answer)>;
using EncodedCall = std::function<void(const CallContext&, EncodedFinish)>;
EncodedCall DecodeUnary(V3Server* s, std::string_view method, bool wants_leader, std::string_view request);

// Whether DecodeUnary takes the call and its start does nothing on the
// caller's thread that grows with the store or waits: a put and a delete
// only propose, a linearizable range only asks for a read point. A call
// with a token is not such (its check may wait for the token's index): the
// caller looks at its metadata.
bool StartsAtOnce(std::string_view method, std::string_view request);

class Server final : public base::Service {
 public:
  // REQUIRES: s (and the clock) outlive this server. The watch progress
  // ticks run on `clock` (null: the real one).
  explicit Server(V3Server* s, base::clock::Clock* clock = nullptr);
  ~Server() override;

  // Serves on a listener of its own at `address` ("127.0.0.1:0" picks a
  // port) with the credentials (insecure when null), opened by Start.
  void ListenOn(std::string address, std::shared_ptr<grpc::ServerCredentials> creds = nullptr);
  // The bound port of ListenOn's listener once started; 0 before.
  int Port() const;
  // Registers the services on a gRPC server that the caller builds and serves
  // (the store's one client port) and installs the builder's interceptors
  // (the call and byte counters of metrics.h; they replace any set before).
  // Use instead of ListenOn; Start then only starts the monitors, and this
  // object must outlive the caller's gRPC server.
  void RegisterOn(grpc::ServerBuilder& builder);

 protected:
  base::Status OnStart() override;
  void OnStopRequested() override;
  base::Status OnStop() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace unicorv::hoard::hoardserver::api::v3rpc
