// LocalKV: a store member running in this process, answering the KV calls
// of a client whose only endpoint is that member's client URL without the
// connection (no TLS, HTTP/2 framing or gRPC threads in between). Each call
// answers exactly what the call over the connection would: the member's own
// read path (a linearizable read waits for its read point as it would), the
// service's checks and header, and its error as the gRPC status the client
// would have received. A watch stream runs against the member's watch
// service through an in-process stream pair, with the answers, order and
// end the stream over the connection would have.
//
// A member registers under each of its client URLs while it serves and
// takes the registration back before it stops. A client that authenticates
// never uses it (the token travels in the call's metadata).
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <atomic>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hoard/clientv3/context.h"
#include "hoard/hoardserver/hoardserverpb/rpc.pb.h"

namespace unicorv::hoard::clientv3 {

namespace pb = ::hoardserverpb;

// The keys and mod revisions a range holds at a revision, flat: the keys
// one after another in `keys`, each ending at its entry of `ends`.
struct KeyRevisions {
  pb::ResponseHeader header;  // Range's at the read point
  int64_t count = 0;
  std::string keys;
  std::vector<uint32_t> ends;
  std::vector<int64_t> mod_revisions;

  size_t size() const { return ends.size(); }
  std::string_view key(size_t i) const {
    const uint32_t from = i == 0 ? 0 : ends[i - 1];
    return std::string_view(keys).substr(from, ends[i] - from);
  }
};

class LocalKV {
 public:
  virtual ~LocalKV() = default;
  virtual grpc::Status Range(const Context& ctx, const pb::RangeRequest& r, pb::RangeResponse* out) = 0;
  virtual grpc::Status Put(const Context& ctx, const pb::PutRequest& r, pb::PutResponse* out) = 0;
  virtual grpc::Status DeleteRange(const Context& ctx, const pb::DeleteRangeRequest& r,
                                   pb::DeleteRangeResponse* out) = 0;
  virtual grpc::Status Txn(const Context& ctx, const pb::TxnRequest& r, pb::TxnResponse* out) = 0;
  // Txn without waiting for the member: `done` runs once with what Txn
  // would return, `out` filled, on the thread that has the answer (the
  // member's, or this one before the call returns); it must not block.
  // The default answers on this thread through Txn.
  virtual void TxnAsync(const Context& ctx, std::shared_ptr<const pb::TxnRequest> r,
                        std::shared_ptr<pb::TxnResponse> out, std::function<void(const grpc::Status&)> done) {
    done(Txn(ctx, *r, out.get()));
  }
  // A lease grant without waiting for the member, answered as TxnAsync
  // answers; the default is unimplemented (the caller then grants over
  // the connection).
  virtual void LeaseGrantAsync(const Context& ctx, std::shared_ptr<const pb::LeaseGrantRequest> r,
                               std::shared_ptr<pb::LeaseGrantResponse> out,
                               std::function<void(const grpc::Status&)> done) {
    (void)ctx, (void)r, (void)out;
    done(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no local lease grant"));
  }
  // Range without the values, for this process only: a linearizable read
  // point, then the keys and mod revisions the range holds there from the
  // member's key index. The header and count are Range's at that read
  // point. A limit, an order or a revision filter is not answered here
  // (unimplemented).
  virtual grpc::Status RangeIndex(const Context&, const pb::RangeRequest&, KeyRevisions*) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no index read");
  }
  // A watch stream that ends when `ctx` does (Finish then says cancelled)
  // or when the member stops (unavailable, as a lost connection); null
  // when the member has none to give, and the connection is used instead.
  virtual std::unique_ptr<grpc::ClientReaderWriterInterface<pb::WatchRequest, pb::WatchResponse>> Watch(
      const Context& ctx) {
    (void)ctx;
    return nullptr;
  }
};

// A watch stream of this process whose responses may be handed to the
// reader as they are written, on the writer's thread, instead of waiting
// for its Read: once `deliver` is given (before the stream's first Write),
// every response goes to it in order and Read only waits for the end
// (false). `deliver` must not block: the member's writer waits for it.
class PushedWatch {
 public:
  virtual ~PushedWatch() = default;
  virtual void DeliverTo(std::function<void(pb::WatchResponse&)> deliver) = 0;
};

// The member of this process the calls go to instead of the stub, while
// the client's only endpoint is that member's (none otherwise).
// Every call reads it: a thread keeps the member it last read with the
// route's generation and reads the shared slot again only once a Set
// changed that. The shared slot's own read takes a spin lock, which the
// callers of a busy server (many more threads than cores) held up one
// another on.
class LocalRoute {
 public:
  LocalRoute();
  void Set(std::shared_ptr<LocalKV> kv);
  std::shared_ptr<LocalKV> Get() const;

 private:
  std::atomic<std::shared_ptr<LocalKV>> kv_;
  // Unique in the process (never reused by another route), bumped by Set
  // after the slot.
  std::atomic<uint64_t> gen_;
};

// Registers `kv` under each URL; RegisterLocalKV with nullptr takes the URLs
// back. Clients made later (or re-targeted later) find it.
void RegisterLocalKV(const std::vector<std::string>& urls, std::shared_ptr<LocalKV> kv);
// The member registered under the only endpoint in `endpoints`, or nullptr.
std::shared_ptr<LocalKV> FindLocalKV(const std::vector<std::string>& endpoints);

}  // namespace unicorv::hoard::clientv3
