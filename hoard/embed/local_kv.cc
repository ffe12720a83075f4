#include "hoard/embed/local_kv.h"

#include <memory>
#include <optional>
#include <stop_token>

#include "base/stop.h"
#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"
#include "hoard/hoardserver/api/v3rpc/util.h"

namespace unicorv::hoard::embed {

namespace {

// The answer of one call, shared with the member's completion.
struct Answer {
  grpc::Status status;
  base::Notification done;
};

}  // namespace

void LocalKV::Detach() {
  base::WriterLock lock(mu_);
  s_ = nullptr;
}

template <typename Req, typename Resp>
grpc::Status LocalKV::Call(const clientv3::Context& ctx, const Req& r, Resp* out,
                           void (*serve)(v3rpc::V3Server*, const v3rpc::CallContext&, const Req&, Resp*,
                                         v3rpc::Finish)) {
  std::stop_source cancel;
  auto link = ctx.OnDone([&cancel] { cancel.request_stop(); });
  auto answer = std::make_shared<Answer>();
  {
    base::ReaderLock lock(mu_);
    if (s_ == nullptr) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the store member has stopped");
    if (!s_->IsCapabilityEnabled("v3rpc")) {
      return v3rpc::ToGrpcStatus(hoardserver::api::v3rpc::rpctypes::ErrGRPCNotCapable());
    }
    serve(s_, v3rpc::CallContext{std::nullopt, cancel.get_token(), ctx.Deadline()}, r, out,
          [answer](const grpc::Status& st) {
            answer->status = st;
            answer->done.Notify();
          });
  }
  // The member ends every call it took: at its answer, the deadline, the
  // cancellation or its stop.
  answer->done.Wait();
  // gRPC's client reports its own end of a call before any late answer.
  if (base::Status ended = ctx.Err(); !ended.ok()) {
    if (ended.code() == base::Code::kDeadlineExceeded) {
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
    }
    return grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled");
  }
  return answer->status;
}

grpc::Status LocalKV::Range(const clientv3::Context& ctx, const clientv3::pb::RangeRequest& r,
                            clientv3::pb::RangeResponse* out) {
  return Call(ctx, r, out, &v3rpc::ServeRange);
}
grpc::Status LocalKV::Put(const clientv3::Context& ctx, const clientv3::pb::PutRequest& r,
                          clientv3::pb::PutResponse* out) {
  return Call(ctx, r, out, &v3rpc::ServePut);
}
grpc::Status LocalKV::DeleteRange(const clientv3::Context& ctx, const clientv3::pb::DeleteRangeRequest& r,
                                  clientv3::pb::DeleteRangeResponse* out) {
  return Call(ctx, r, out, &v3rpc::ServeDeleteRange);
}
grpc::Status LocalKV::Txn(const clientv3::Context& ctx, const clientv3::pb::TxnRequest& r,
                          clientv3::pb::TxnResponse* out) {
  return Call(ctx, r, out, &v3rpc::ServeTxn);
}

}  // namespace unicorv::hoard::embed
