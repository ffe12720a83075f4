// The store member's KV service for clients of this process: the calls of a
// client whose only endpoint is this member (clientv3::LocalKV) are served by
// the same functions as the gRPC service's, without the connection. What a
// call over the connection checks first is checked here too (the capability;
// no leader is asked for by KV calls); a call whose context ends before the
// answer ends as gRPC would end it (deadline exceeded or cancelled). Watch
// streams run through a LocalWatchPipe each, served by the member's watch
// service on a thread of their own as gRPC's call would be; Detach breaks
// them as the member's closed port would.
//
// Thread safety: every call may come from any thread; Detach once, before
// the member stops.
#pragma once

#include <map>
#include <memory>
#include <thread>

#include "base/mutex.h"
#include "hoard/clientv3/local_kv.h"
#include "hoard/hoardserver/api/v3rpc/server.h"

namespace unicorv::hoard::embed {

namespace v3rpc = ::unicorv::hoard::hoardserver::api::v3rpc;

class LocalKV final : public clientv3::LocalKV, public std::enable_shared_from_this<LocalKV> {
 public:
  // REQUIRES: s stays alive until Detach returns.
  explicit LocalKV(v3rpc::V3Server* s) : s_(s) {}

  // From now on every call answers as a stopped member's port would
  // (unavailable); waits for calls being handed to the member, and breaks
  // every watch stream and waits for its service to return. New watch
  // streams then go over the connection.
  void Detach();

  grpc::Status Range(const clientv3::Context& ctx, const clientv3::pb::RangeRequest& r,
                     clientv3::pb::RangeResponse* out) override;
  grpc::Status Put(const clientv3::Context& ctx, const clientv3::pb::PutRequest& r,
                   clientv3::pb::PutResponse* out) override;
  grpc::Status DeleteRange(const clientv3::Context& ctx, const clientv3::pb::DeleteRangeRequest& r,
                           clientv3::pb::DeleteRangeResponse* out) override;
  grpc::Status Txn(const clientv3::Context& ctx, const clientv3::pb::TxnRequest& r,
                   clientv3::pb::TxnResponse* out) override;
  void TxnAsync(const clientv3::Context& ctx, std::shared_ptr<const clientv3::pb::TxnRequest> r,
                std::shared_ptr<clientv3::pb::TxnResponse> out,
                std::function<void(const grpc::Status&)> done) override;
  void LeaseGrantAsync(const clientv3::Context& ctx, std::shared_ptr<const clientv3::pb::LeaseGrantRequest> r,
                       std::shared_ptr<clientv3::pb::LeaseGrantResponse> out,
                       std::function<void(const grpc::Status&)> done) override;
  // A count-only Range gives the read point (with the permission check and
  // the header); the key index then answers the keys and count at it.
  grpc::Status RangeIndex(const clientv3::Context& ctx, const clientv3::pb::RangeRequest& r,
                          clientv3::KeyRevisions* out) override;
  std::unique_ptr<grpc::ClientReaderWriterInterface<clientv3::pb::WatchRequest, clientv3::pb::WatchResponse>>
  Watch(const clientv3::Context& ctx) override;

 private:
  template <typename Req, typename Resp>
  grpc::Status Call(const clientv3::Context& ctx, const Req& r, Resp* out,
                    void (*serve)(v3rpc::V3Server*, const v3rpc::CallContext&, const Req&, Resp*, v3rpc::Finish));

  // A call answered on the thread that has the answer, as TxnAsync says.
  template <typename Req, typename Resp>
  void CallAsync(const clientv3::Context& ctx, std::shared_ptr<const Req> r, std::shared_ptr<Resp> out,
                 std::function<void(const grpc::Status&)> done,
                 void (*serve)(v3rpc::V3Server*, const v3rpc::CallContext&, std::shared_ptr<const Req>, Resp*,
                               v3rpc::Finish));

  // A call's answer as the connection's client would report it once `ctx`
  // ended.
  static grpc::Status Ended(const clientv3::Context& ctx, const grpc::Status& answer);

  struct WatchCall;
  class WatchStream;
  // The stream's call leaves; its service has returned or is told to.
  void EndWatch(uint64_t id);

  base::SharedMutex mu_;
  v3rpc::V3Server* s_ GUARDED_BY(mu_);
  // Taken after mu_ when both are.
  base::Mutex calls_mu_;
  uint64_t next_call_ GUARDED_BY(calls_mu_) = 0;
  std::map<uint64_t, std::shared_ptr<WatchCall>> calls_ GUARDED_BY(calls_mu_);
};

}  // namespace unicorv::hoard::embed
