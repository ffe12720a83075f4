// LocalWatchPipe: one watch stream between a client of this process and the
// member's watch service, without the connection. The client's end is the
// stream the client would get from gRPC, the member's end the stream the
// service serves; requests and responses wait in bounded queues, so a slow
// reader stalls the writer as the connection's flow control would.
//
// The client may instead take the responses as they are written
// (ClientDeliverTo): each is then handed to it on the member's writing
// thread, and the member may write without blocking (MemberTryWrite), so an
// event crosses no thread of the pipe's.
//
// The stream ends as a call over the connection does: the client's context
// ending cancels it (Finish: cancelled), the member stopping breaks it
// (Finish: unavailable, as a lost connection), and otherwise Finish gives
// the service's own status once it returned.
//
// Thread safety: each end may be read by one thread and written by another
// at a time, as gRPC's streams.
#pragma once

#include <grpcpp/support/sync_stream.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

#include "base/mutex.h"
#include "hoard/clientv3/local_kv.h"
#include "hoard/hoardserver/api/v3rpc/watch.h"
#include "hoard/hoardserver/hoardserverpb/rpc.pb.h"

namespace unicorv::hoard::embed {

namespace pb = ::hoardserverpb;
namespace v3rpc = ::unicorv::hoard::hoardserver::api::v3rpc;

class LocalWatchPipe {
 public:
  // Responses the member may have written ahead of the client's reads, and
  // requests the client may have written ahead of the member's.
  static constexpr size_t kDownLen = 64;
  static constexpr size_t kUpLen = 16;

  enum class Ending { kNone, kClient, kMember };

  using Deliver = std::function<void(pb::WatchResponse&)>;

  // The client's end.
  bool ClientWrite(const pb::WatchRequest& r);
  // With a Deliver given, waits for the end and answers false.
  bool ClientRead(pb::WatchResponse* r);
  // From now on responses go to `d` (those written before first, in
  // order), never to ClientRead. Once, before the client's first write.
  void ClientDeliverTo(Deliver d);
  void ClientWritesDone();
  // Waits for the service to return; the status the client sees.
  grpc::Status ClientFinish();

  // The member's end.
  bool MemberRead(pb::WatchRequest* r);
  bool MemberWrite(const pb::WatchResponse& r);
  // Writes `r` (moved from) unless the client's queue is full.
  v3rpc::InstantWrites::Result MemberTryWrite(pb::WatchResponse& r);
  // The service returned `st`; the client reads what was written, then the end.
  void MemberFinished(const grpc::Status& st);

  // Ends both directions at once (pending reads and writes fail); the first
  // ending given is the one Finish reports.
  void Break(Ending why);

 private:
  // Hands `r` to the client's Deliver if it gave one: the member writes one
  // at a time, and the Deliver, set once, is called outside mu_.
  bool Delivered(pb::WatchResponse& r) EXCLUDES(mu_);

  base::Mutex mu_;
  base::CondVar cv_;
  Deliver deliver_ GUARDED_BY(mu_);
  std::deque<pb::WatchRequest> up_ GUARDED_BY(mu_);
  std::deque<pb::WatchResponse> down_ GUARDED_BY(mu_);
  bool writes_done_ GUARDED_BY(mu_) = false;
  Ending broken_ GUARDED_BY(mu_) = Ending::kNone;
  std::optional<grpc::Status> finished_ GUARDED_BY(mu_);
};

// The client's end as gRPC's client stream interface, which may also hand
// the responses over as they are written.
class LocalWatchClientStream : public grpc::ClientReaderWriterInterface<pb::WatchRequest, pb::WatchResponse>,
                               public clientv3::PushedWatch {
 public:
  explicit LocalWatchClientStream(LocalWatchPipe* p) : p_(p) {}
  void WaitForInitialMetadata() override {}
  bool NextMessageSize(uint32_t* sz) override {
    *sz = UINT32_MAX;
    return true;
  }
  bool Read(pb::WatchResponse* r) override { return p_->ClientRead(r); }
  using grpc::internal::WriterInterface<pb::WatchRequest>::Write;
  bool Write(const pb::WatchRequest& r, grpc::WriteOptions) override { return p_->ClientWrite(r); }
  bool WritesDone() override {
    p_->ClientWritesDone();
    return true;
  }
  grpc::Status Finish() override { return p_->ClientFinish(); }
  void DeliverTo(std::function<void(pb::WatchResponse&)> deliver) override { p_->ClientDeliverTo(std::move(deliver)); }

 protected:
  LocalWatchPipe* p_;
};

// The member's end as gRPC's server stream interface, whose writes may
// also be made without blocking.
class LocalWatchMemberStream : public grpc::ServerReaderWriterInterface<pb::WatchResponse, pb::WatchRequest>,
                               public v3rpc::InstantWrites {
 public:
  explicit LocalWatchMemberStream(LocalWatchPipe* p) : p_(p) {}
  void SendInitialMetadata() override {}
  bool NextMessageSize(uint32_t* sz) override {
    *sz = UINT32_MAX;
    return true;
  }
  bool Read(pb::WatchRequest* r) override { return p_->MemberRead(r); }
  using grpc::internal::WriterInterface<pb::WatchResponse>::Write;
  bool Write(const pb::WatchResponse& r, grpc::WriteOptions) override { return p_->MemberWrite(r); }
  Result TryWrite(pb::WatchResponse& r) override { return p_->MemberTryWrite(r); }

 private:
  LocalWatchPipe* p_;
};

}  // namespace unicorv::hoard::embed
