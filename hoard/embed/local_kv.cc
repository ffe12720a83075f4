#include "hoard/embed/local_kv.h"

#include <memory>
#include <optional>
#include <stop_token>

#include "base/stop.h"
#include "hoard/embed/local_watch.h"
#include "hoard/hoardserver/api/v3rpc/watch.h"
#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"
#include "hoard/hoardserver/api/v3rpc/util.h"
#include "hoard/mvcc/watchable_store.h"

namespace unicorv::hoard::embed {

namespace {

// The answer of one call, shared with the member's completion.
struct Answer {
  grpc::Status status;
  base::Notification done;
};

}  // namespace

// One watch stream's call: the pipe and the thread its service runs on.
struct LocalKV::WatchCall {
  LocalWatchPipe pipe;
  std::stop_source cancel;
  std::thread serve;

  void Break(LocalWatchPipe::Ending why) {
    pipe.Break(why);
    cancel.request_stop();
  }
};

// The client's end; the call goes with it.
class LocalKV::WatchStream final : public LocalWatchClientStream {
 public:
  WatchStream(std::shared_ptr<LocalKV> kv, uint64_t id, std::shared_ptr<WatchCall> call, const clientv3::Context& ctx)
      : LocalWatchClientStream(&call->pipe), kv_(std::move(kv)), id_(id), call_(std::move(call)) {
    link_ = ctx.OnDone([c = call_.get()] { c->Break(LocalWatchPipe::Ending::kClient); });
  }
  ~WatchStream() override {
    link_.reset();
    // A stream dropped before its end is cancelled, as gRPC's would be.
    call_->Break(LocalWatchPipe::Ending::kClient);
    kv_->EndWatch(id_);
  }

 private:
  std::shared_ptr<LocalKV> kv_;
  const uint64_t id_;
  std::shared_ptr<WatchCall> call_;
  std::unique_ptr<clientv3::Context::Callback> link_;
};

void LocalKV::Detach() {
  {
    base::WriterLock lock(mu_);
    s_ = nullptr;
  }
  std::map<uint64_t, std::shared_ptr<WatchCall>> calls;
  {
    base::MutexLock lock(calls_mu_);
    calls.swap(calls_);
  }
  for (auto& [id, c] : calls) c->Break(LocalWatchPipe::Ending::kMember);
  for (auto& [id, c] : calls) c->serve.join();
}

void LocalKV::EndWatch(uint64_t id) {
  std::shared_ptr<WatchCall> c;
  {
    base::MutexLock lock(calls_mu_);
    auto it = calls_.find(id);
    if (it == calls_.end()) return;  // Detach has it
    c = std::move(it->second);
    calls_.erase(it);
  }
  c->serve.join();
}

std::unique_ptr<grpc::ClientReaderWriterInterface<clientv3::pb::WatchRequest, clientv3::pb::WatchResponse>>
LocalKV::Watch(const clientv3::Context& ctx) {
  auto call = std::make_shared<WatchCall>();
  uint64_t id;
  {
    base::ReaderLock lock(mu_);
    if (s_ == nullptr) return nullptr;
    base::MutexLock calls_lock(calls_mu_);
    id = next_call_++;
    calls_[id] = call;
    call->serve = std::thread([s = s_, c = call.get()] {
      LocalWatchMemberStream stream(&c->pipe);
      grpc::Status st = v3rpc::ServeWatch(
          s, &stream, c->cancel, [c] { c->pipe.Break(LocalWatchPipe::Ending::kMember); }, nullptr, &stream);
      c->pipe.MemberFinished(st);
    });
  }
  return std::make_unique<WatchStream>(shared_from_this(), id, std::move(call), ctx);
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
  return Ended(ctx, answer->status);
}

grpc::Status LocalKV::Ended(const clientv3::Context& ctx, const grpc::Status& answer) {
  // gRPC's client reports its own end of a call before any late answer.
  if (base::Status ended = ctx.Err(); !ended.ok()) {
    if (ended.code() == base::Code::kDeadlineExceeded) {
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
    }
    return grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled");
  }
  return answer;
}

template <typename Req, typename Resp>
void LocalKV::CallAsync(const clientv3::Context& ctx, std::shared_ptr<const Req> r, std::shared_ptr<Resp> out,
                        std::function<void(const grpc::Status&)> done,
                        void (*serve)(v3rpc::V3Server*, const v3rpc::CallContext&, std::shared_ptr<const Req>,
                                      Resp*, v3rpc::Finish)) {
  // What the call holds until the member ends it: the request, the answer,
  // and the link from the caller's context to the member's cancellation.
  struct Pending {
    clientv3::Context ctx;
    std::shared_ptr<const Req> req;
    std::shared_ptr<Resp> out;
    std::function<void(const grpc::Status&)> done;
    std::stop_source cancel;
    std::unique_ptr<clientv3::Context::Callback> link;
  };
  auto p = std::make_shared<Pending>(Pending{ctx, std::move(r), std::move(out), std::move(done), {}, nullptr});
  p->link = ctx.OnDone([c = p->cancel] () mutable { c.request_stop(); });
  auto finish = [p](const grpc::Status& st) {
    auto done = std::move(p->done);
    done(Ended(p->ctx, st));
  };
  grpc::Status refused;
  {
    base::ReaderLock lock(mu_);
    if (s_ == nullptr) {
      refused = grpc::Status(grpc::StatusCode::UNAVAILABLE, "the store member has stopped");
    } else if (!s_->IsCapabilityEnabled("v3rpc")) {
      refused = v3rpc::ToGrpcStatus(hoardserver::api::v3rpc::rpctypes::ErrGRPCNotCapable());
    } else {
      serve(s_, v3rpc::CallContext{std::nullopt, p->cancel.get_token(), ctx.Deadline(), ctx.AnswerOn()}, p->req,
            p->out.get(), std::move(finish));
      return;
    }
  }
  finish(refused);
}

void LocalKV::TxnAsync(const clientv3::Context& ctx, std::shared_ptr<const clientv3::pb::TxnRequest> r,
                       std::shared_ptr<clientv3::pb::TxnResponse> out,
                       std::function<void(const grpc::Status&)> done) {
  // The request is the call's until its end: a write is proposed from it.
  CallAsync(ctx, std::move(r), std::move(out), std::move(done), &v3rpc::ServeHeldTxn);
}

void LocalKV::LeaseGrantAsync(const clientv3::Context& ctx, std::shared_ptr<const clientv3::pb::LeaseGrantRequest> r,
                              std::shared_ptr<clientv3::pb::LeaseGrantResponse> out,
                              std::function<void(const grpc::Status&)> done) {
  CallAsync(ctx, std::move(r), std::move(out), std::move(done),
            +[](v3rpc::V3Server* s, const v3rpc::CallContext& cc, std::shared_ptr<const clientv3::pb::LeaseGrantRequest> r,
                clientv3::pb::LeaseGrantResponse* out,
                v3rpc::Finish finish) { v3rpc::ServeLeaseGrant(s, cc, *r, out, std::move(finish)); });
}

grpc::Status LocalKV::Range(const clientv3::Context& ctx, const clientv3::pb::RangeRequest& r,
                            clientv3::pb::RangeResponse* out) {
  return Call(ctx, r, out, &v3rpc::ServeRange);
}
grpc::Status LocalKV::RangeIndex(const clientv3::Context& ctx, const clientv3::pb::RangeRequest& r,
                                 clientv3::KeyRevisions* out) {
  // The read point is the member's, whatever the keys: a count of the start
  // key alone takes it without walking the range twice. (Calls here carry no
  // user, so the permission check answers alike for any key.)
  // Only what a plain range in key order answers: the rest is the range's.
  if (r.limit() != 0 || r.sort_order() != clientv3::pb::RangeRequest::NONE ||
      r.sort_target() != clientv3::pb::RangeRequest::KEY || r.min_mod_revision() != 0 || r.max_mod_revision() != 0 ||
      r.min_create_revision() != 0 || r.max_create_revision() != 0) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no index read with a limit, an order or a filter");
  }
  clientv3::pb::RangeRequest point = r;
  point.clear_range_end();
  point.set_count_only(true);
  clientv3::pb::RangeResponse counted;
  if (grpc::Status st = Range(ctx, point, &counted); !st.ok()) return st;
  const int64_t at = r.revision() > 0 ? r.revision() : counted.header().revision();
  // An end of one zero byte is every key from the start key on.
  mvcc::RangeEnd end;
  if (r.has_range_end()) end = r.range_end() == std::string_view("\0", 1) ? std::string_view() : r.range_end();
  out->keys.clear();
  out->ends.clear();
  out->mod_revisions.clear();
  base::Status st;
  {
    base::ReaderLock lock(mu_);
    if (s_ == nullptr) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the store member has stopped");
    st = s_->KV().RangeIndex(r.key(), end, at, [out](std::string_view key, const mvcc::Revision& modified) {
      out->keys.append(key);
      out->ends.push_back(static_cast<uint32_t>(out->keys.size()));
      out->mod_revisions.push_back(modified.main);
    });
  }
  if (!st.ok()) return v3rpc::ToGrpcStatus(v3rpc::ToGRPCError(st));
  out->header = counted.header();
  out->count = static_cast<int64_t>(out->ends.size());
  return grpc::Status::OK;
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
