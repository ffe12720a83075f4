// LocalWatchPipe: one watch stream between a client of this process and the
// member's watch service, without the connection. The client's end is the
// stream the client would get from gRPC, the member's end the stream the
// service serves; requests and responses wait in bounded queues, so a slow
// reader stalls the writer as the connection's flow control would.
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
#include <optional>

#include "base/mutex.h"
#include "hoard/hoardserver/hoardserverpb/rpc.pb.h"

namespace unicorv::hoard::embed {

namespace pb = ::hoardserverpb;

class LocalWatchPipe {
 public:
  // Responses the member may have written ahead of the client's reads, and
  // requests the client may have written ahead of the member's.
  static constexpr size_t kDownLen = 64;
  static constexpr size_t kUpLen = 16;

  enum class Ending { kNone, kClient, kMember };

  // The client's end.
  bool ClientWrite(const pb::WatchRequest& r);
  bool ClientRead(pb::WatchResponse* r);
  void ClientWritesDone();
  // Waits for the service to return; the status the client sees.
  grpc::Status ClientFinish();

  // The member's end.
  bool MemberRead(pb::WatchRequest* r);
  bool MemberWrite(const pb::WatchResponse& r);
  // The service returned `st`; the client reads what was written, then the end.
  void MemberFinished(const grpc::Status& st);

  // Ends both directions at once (pending reads and writes fail); the first
  // ending given is the one Finish reports.
  void Break(Ending why);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<pb::WatchRequest> up_ GUARDED_BY(mu_);
  std::deque<pb::WatchResponse> down_ GUARDED_BY(mu_);
  bool writes_done_ GUARDED_BY(mu_) = false;
  Ending broken_ GUARDED_BY(mu_) = Ending::kNone;
  std::optional<grpc::Status> finished_ GUARDED_BY(mu_);
};

// The client's end as gRPC's client stream interface.
class LocalWatchClientStream : public grpc::ClientReaderWriterInterface<pb::WatchRequest, pb::WatchResponse> {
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

 protected:
  LocalWatchPipe* p_;
};

// The member's end as gRPC's server stream interface.
class LocalWatchMemberStream : public grpc::ServerReaderWriterInterface<pb::WatchResponse, pb::WatchRequest> {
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

 private:
  LocalWatchPipe* p_;
};

}  // namespace unicorv::hoard::embed
