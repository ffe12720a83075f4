#include "hoard/hoardserver/api/v3rpc/server.h"

#include <google/protobuf/arena.h>
#include <grpcpp/grpcpp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <variant>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "hoard/auth/errors.h"
#include "hoard/hoardserver/api/v3rpc/call.h"
#include "hoard/hoardserver/api/v3rpc/ended_calls.h"
#include "hoard/hoardserver/api/v3rpc/grpc_log.h"
#include "hoard/hoardserver/api/v3rpc/metrics.h"
#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"
#include "hoard/hoardserver/api/v3rpc/util.h"
#include "hoard/hoardserver/api/v3rpc/watch.h"
#include "hoard/hoardserver/hoardserverpb/rpc.grpc.pb.h"
#include "hoard/lease/lessor.h"
#include "hoard/pkg/ioutil/pipe.h"
#include "hoard/pkg/types/types.h"
#include "hoard/pkg/wait/periodic.h"

namespace unicorv::hoard::hoardserver::api::v3rpc {
namespace {

namespace rt = rpctypes;
using grpc::ServerContext;

constexpr std::string_view kServerVersion = "3.1.5";
constexpr size_t kSnapshotChunk = 32 * 1024;
// How soon a wait inside a call notices that gRPC ended the call.
constexpr std::chrono::milliseconds kEndedCallPoll{20};

// From process start the platform's lines go to the store's log; the store
// client's logger, installed at a later priority, takes over from it.
__attribute__((init_priority(1000))) const RouteGrpcLogToStore route_grpc_log;

}  // namespace

namespace {

void Fill(V3Server* s, pb::ResponseHeader* h) {
  h->set_cluster_id(s->ClusterID());
  h->set_member_id(s->ID());
  h->set_raft_term(s->Term());
  if (h->revision() == 0) h->set_revision(s->KV().Rev());
}

// Runs a unary server operation: precheck, call, map the error, fill the header.
template <typename Resp, typename Fn>
grpc::Status Unary(V3Server* s, StreamRegistry* reg, ServerContext* ctx, Resp* out, Fn&& fn, bool fill = true) {
  if (auto st = Precheck(s, ctx); !st.ok()) return st;
  TrackedCall call(reg, ctx);
  base::Result<Resp> r = fn(MakeCallContext(ctx, call.token()));
  if (!r.ok()) return ToGrpcStatus(ToGRPCError(r.status()));
  *out = std::move(r).value();
  if (fill) {
    if (!out->has_header()) base::LogFatal("unexpected nil resp.Header");
    Fill(s, out->mutable_header());
  }
  return grpc::Status::OK;
}

// The caller's user when authentication is on, else an empty one (which the
// store permits while authentication is off).
base::Result<auth::AuthInfo> CallerInfo(V3Server* s, const CallContext& cc) {
  UNICORV_ASSIGN_OR_RETURN(auto info, s->AuthStore().AuthInfoFromCtx(cc.token, cc.deadline, cc.cancel, cc.owner));
  return info.value_or(auth::AuthInfo{});
}

base::Status RequireAdmin(V3Server* s, const CallContext& cc) {
  UNICORV_ASSIGN_OR_RETURN(auto info, s->AuthStore().AuthInfoFromCtx(cc.token, cc.deadline, cc.cancel, cc.owner));
  return s->AuthStore().IsAdminPermitted(info ? &*info : nullptr);
}

// A unary call served without a thread of its own: it ends when the
// server's completion finishes it, and gRPC's end of the call (client
// cancellation, deadline, broken connection, shutdown) reaches the server
// through OnCancel and the call's stop token. It is not tracked in the
// registry: gRPC itself tells it of its end, and a registry lock taken twice
// per call from gRPC's threads would buy nothing.
class UnaryCall final : public grpc::ServerUnaryReactor {
 public:
  explicit UnaryCall(grpc::CallbackServerContext* ctx) : ctx_(ctx) {}
  CallContext Context() const { return MakeCallContext(ctx_, cancel_.get_token()); }
  void OnCancel() override { cancel_.request_stop(); }
  void OnDone() override { delete this; }

 private:
  grpc::CallbackServerContext* const ctx_;
  std::stop_source cancel_;
};

grpc::ServerUnaryReactor* Reject(grpc::CallbackServerContext* ctx, const grpc::Status& st) {
  auto* r = ctx->DefaultReactor();
  r->Finish(st);
  return r;
}

// The completion of a unary operation: maps the error or fills the header,
// then ends the call with `finish`.
template <typename Resp>
Done<Resp> Answering(V3Server* s, Resp* out, Finish finish) {
  return [s, out, finish = std::move(finish)](base::Result<Resp> r) {
    if (!r.ok()) return finish(ToGrpcStatus(ToGRPCError(r.status())));
    *out = std::move(r).value();
    if (!out->has_header()) base::LogFatal("unexpected nil resp.Header");
    Fill(s, out->mutable_header());
    finish(grpc::Status::OK);
  };
}

// Ends a callback call with `st`. Nothing may touch the call once finished.
Finish Finishing(UnaryCall* call) {
  return [call](const grpc::Status& st) { call->Finish(st); };
}

// The space check of Put, Txn and LeaseGrant: a full backend raises the
// NOSPACE alarm and refuses the request once the alarm is in.
void RaiseNoSpace(V3Server* s, const CallContext& cc, Finish finish) {
  pb::AlarmRequest a;
  a.set_action(pb::AlarmRequest::ACTIVATE);
  a.set_memberid(s->ID());
  a.set_alarm(pb::NOSPACE);
  s->AlarmAsync(cc, a, [finish = std::move(finish)](base::Result<pb::AlarmResponse>) {
    finish(ToGrpcStatus(rt::ErrGRPCNoSpace()));
  });
}

// A unary call after the service's precheck, on a callback call.
template <typename Req, typename Resp>
grpc::ServerUnaryReactor* ServeOn(V3Server* s, grpc::CallbackServerContext* ctx, const Req* r, Resp* out,
                                  void (*serve)(V3Server*, const CallContext&, const Req&, Resp*, Finish)) {
  if (auto st = Precheck(s, ctx); !st.ok()) return Reject(ctx, st);
  auto* call = new UnaryCall(ctx);
  serve(s, call->Context(), *r, out, Finishing(call));
  return call;
}

}  // namespace

void ServeRange(V3Server* s, const CallContext& cc, const pb::RangeRequest& r, pb::RangeResponse* out,
                Finish finish) {
  if (r.key().empty()) return finish(ToGrpcStatus(rt::ErrGRPCEmptyKey()));
  s->RangeAsync(cc, r, Answering(s, out, std::move(finish)));
}

namespace {

// A put's checks before its proposal; false when they ended the call.
bool PutPasses(V3Server* s, const CallContext& cc, const pb::PutRequest& r, Finish& finish) {
  if (!s->QuotaAvailable(r)) {
    RaiseNoSpace(s, cc, std::move(finish));
    return false;
  }
  if (r.key().empty()) {
    finish(ToGrpcStatus(rt::ErrGRPCEmptyKey()));
    return false;
  }
  return true;
}

}  // namespace

void ServePut(V3Server* s, const CallContext& cc, const pb::PutRequest& r, pb::PutResponse* out, Finish finish) {
  if (!PutPasses(s, cc, r, finish)) return;
  s->PutAsync(cc, r, Answering(s, out, std::move(finish)));
}

void ServeDeleteRange(V3Server* s, const CallContext& cc, const pb::DeleteRangeRequest& r,
                      pb::DeleteRangeResponse* out, Finish finish) {
  if (r.key().empty()) return finish(ToGrpcStatus(rt::ErrGRPCEmptyKey()));
  s->DeleteRangeAsync(cc, r, Answering(s, out, std::move(finish)));
}

void ServeTxn(V3Server* s, const CallContext& cc, const pb::TxnRequest& r, pb::TxnResponse* out, Finish finish) {
  if (!s->QuotaAvailable(r)) return RaiseNoSpace(s, cc, std::move(finish));
  if (auto st = CheckTxnRequest(r); !st.ok()) return finish(ToGrpcStatus(st));
  s->TxnAsync(cc, r, Answering(s, out, std::move(finish)));
}

void ServeHeldTxn(V3Server* s, const CallContext& cc, std::shared_ptr<const pb::TxnRequest> r, pb::TxnResponse* out,
                  Finish finish) {
  if (!s->QuotaAvailable(*r)) return RaiseNoSpace(s, cc, std::move(finish));
  if (auto st = CheckTxnRequest(*r); !st.ok()) return finish(ToGrpcStatus(st));
  s->TxnAsync(cc, std::move(r), Answering(s, out, std::move(finish)));
}

void ServeLeaseGrant(V3Server* s, const CallContext& cc, const pb::LeaseGrantRequest& r, pb::LeaseGrantResponse* out,
                     Finish finish) {
  if (!s->QuotaAvailable(r)) return RaiseNoSpace(s, cc, std::move(finish));
  s->LeaseGrantAsync(cc, r, Answering(s, out, std::move(finish)));
}

void ServeLeaseRevoke(V3Server* s, const CallContext& cc, const pb::LeaseRevokeRequest& r,
                      pb::LeaseRevokeResponse* out, Finish finish) {
  Done<pb::LeaseRevokeResponse> done = Answering(s, out, std::move(finish));
  // Revoking deletes the attached keys: the caller must be allowed to.
  auto info = CallerInfo(s, cc);
  if (!info.ok()) return done(info.status());
  for (const auto& key : s->LeaseKeys(r.id())) {
    if (auto st = s->AuthStore().IsDeleteRangePermitted(*info, key, ""); !st.ok()) return done(st);
  }
  s->LeaseRevokeAsync(cc, r, std::move(done));
}

namespace {

// A decoded call's request and its answer, kept together until the call ends.
template <typename Req, typename Resp>
struct HeldCall {
  Req req;
  Resp out;
};

// A decoded call's end: its answer `out` encoded (kept by `keep` until
// then), counted and handed to `finish`.
template <typename Resp>
Finish EncodedAnswer(const char* method, std::shared_ptr<void> keep, const Resp* out, EncodedFinish finish) {
  return [method, keep = std::move(keep), out, finish = std::move(finish)](const grpc::Status& st) {
    std::string answer;
    if (st.ok()) answer = out->SerializeAsString();
    CountUnaryEnd(method, st.error_code(), st.ok() ? std::optional<size_t>(answer.size()) : std::nullopt);
    finish(st, std::move(answer));
  };
}

// `serve` on the request decoded into `held`, kept until the call ends.
template <typename Req, typename Resp>
EncodedCall Encoded(V3Server* s, const char* method, bool wants_leader, std::shared_ptr<HeldCall<Req, Resp>> held,
                    void (*serve)(V3Server*, const CallContext&, const Req&, Resp*, Finish)) {
  return [=](const CallContext& cc, EncodedFinish finish) {
    // A refused call is not counted, as the interceptor counts after the same check.
    if (grpc::Status st = Precheck(s, wants_leader); !st.ok()) return finish(st, {});
    CountUnaryStart(method, held->req.ByteSizeLong());
    serve(s, cc, held->req, &held->out, EncodedAnswer(method, held, &held->out, std::move(finish)));
  };
}

template <typename Req, typename Resp>
EncodedCall Decoded(V3Server* s, const char* method, bool wants_leader, std::string_view request,
                    void (*serve)(V3Server*, const CallContext&, const Req&, Resp*, Finish)) {
  auto held = std::make_shared<HeldCall<Req, Resp>>();
  if (!held->req.ParseFromArray(request.data(), static_cast<int>(request.size()))) return nullptr;
  return Encoded(s, method, wants_leader, std::move(held), serve);
}

// A put decoded straight into the log entry it is proposed as, which is
// kept with its answer in one block: the key and value are not copied
// again on their way to the log.
EncodedCall DecodedPut(V3Server* s, const char* method, bool wants_leader, std::string_view request) {
  struct Held {
    pb::InternalRaftRequest entry;
    pb::PutResponse out;
  };
  auto held = std::make_shared<Held>();
  if (!held->entry.mutable_put()->ParseFromArray(request.data(), static_cast<int>(request.size()))) return nullptr;
  return [=](const CallContext& cc, EncodedFinish finish) {
    if (grpc::Status st = Precheck(s, wants_leader); !st.ok()) return finish(st, {});
    const pb::PutRequest& r = held->entry.put();
    CountUnaryStart(method, r.ByteSizeLong());
    Finish done = EncodedAnswer(method, held, &held->out, std::move(finish));
    if (!PutPasses(s, cc, r, done)) return;
    s->PutAsync(cc, std::shared_ptr<pb::InternalRaftRequest>(held, &held->entry),
                Answering(s, &held->out, std::move(done)));
  };
}

}  // namespace

EncodedCall DecodeUnary(V3Server* s, std::string_view method, bool wants_leader, std::string_view request) {
  // The interceptor's counters are keyed by these static names.
  static constexpr const char* kRange = "/hoardserverpb.KV/Range";
  static constexpr const char* kPut = "/hoardserverpb.KV/Put";
  static constexpr const char* kDeleteRange = "/hoardserverpb.KV/DeleteRange";
  static constexpr const char* kTxn = "/hoardserverpb.KV/Txn";
  if (method == kPut) return DecodedPut(s, kPut, wants_leader, request);
  if (method == kRange) return Decoded(s, kRange, wants_leader, request, &ServeRange);
  if (method == kDeleteRange) return Decoded(s, kDeleteRange, wants_leader, request, &ServeDeleteRange);
  if (method == kTxn) return Decoded(s, kTxn, wants_leader, request, &ServeTxn);
  static constexpr const char* kLeaseGrant = "/hoardserverpb.Lease/LeaseGrant";
  static constexpr const char* kLeaseRevoke = "/hoardserverpb.Lease/LeaseRevoke";
  if (method == kLeaseGrant) return Decoded(s, kLeaseGrant, wants_leader, request, &ServeLeaseGrant);
  if (method == kLeaseRevoke) return Decoded(s, kLeaseRevoke, wants_leader, request, &ServeLeaseRevoke);
  return nullptr;
}

namespace {

// Whether `request` decodes as a Req that `ok` takes. The look is thrown
// away at once, so it is parsed on a block of this frame: a request of
// the usual size costs no allocation for its message or its fields.
template <typename Req, typename Ok>
bool DecodesAs(std::string_view request, Ok ok) {
  alignas(16) char block[2048];
  google::protobuf::ArenaOptions o;
  o.initial_block = block;
  o.initial_block_size = sizeof block;
  google::protobuf::Arena arena(o);
  Req* r = google::protobuf::Arena::CreateMessage<Req>(&arena);
  return r->ParseFromArray(request.data(), static_cast<int>(request.size())) && ok(*r);
}

}  // namespace

bool StartsAtOnce(std::string_view method, std::string_view request) {
  auto any = [](const auto&) { return true; };
  if (method == "/hoardserverpb.KV/Put") return DecodesAs<pb::PutRequest>(request, any);
  if (method == "/hoardserverpb.KV/DeleteRange") return DecodesAs<pb::DeleteRangeRequest>(request, any);
  if (method == "/hoardserverpb.KV/Range") {
    return DecodesAs<pb::RangeRequest>(request, [](const pb::RangeRequest& r) { return !r.serializable(); });
  }
  return false;
}

namespace {

// The calls that wait for the log or a read point are served by callbacks;
// Compact, which waits for the compaction itself, keeps a thread.
using KVBase = pb::KV::WithCallbackMethod_Range<
    pb::KV::WithCallbackMethod_Put<pb::KV::WithCallbackMethod_DeleteRange<pb::KV::WithCallbackMethod_Txn<pb::KV::Service>>>>;

class KVService final : public KVBase {
 public:
  KVService(V3Server* s, StreamRegistry* reg) : s_(s), reg_(reg) {}
  grpc::ServerUnaryReactor* Range(grpc::CallbackServerContext* ctx, const pb::RangeRequest* r,
                                  pb::RangeResponse* out) override {
    return ServeOn(s_, ctx, r, out, &ServeRange);
  }
  grpc::ServerUnaryReactor* Put(grpc::CallbackServerContext* ctx, const pb::PutRequest* r,
                                pb::PutResponse* out) override {
    return ServeOn(s_, ctx, r, out, &ServePut);
  }
  grpc::ServerUnaryReactor* DeleteRange(grpc::CallbackServerContext* ctx, const pb::DeleteRangeRequest* r,
                                        pb::DeleteRangeResponse* out) override {
    return ServeOn(s_, ctx, r, out, &ServeDeleteRange);
  }
  grpc::ServerUnaryReactor* Txn(grpc::CallbackServerContext* ctx, const pb::TxnRequest* r,
                                pb::TxnResponse* out) override {
    return ServeOn(s_, ctx, r, out, &ServeTxn);
  }
  grpc::Status Compact(ServerContext* ctx, const pb::CompactionRequest* r, pb::CompactionResponse* out) override {
    return Unary(s_, reg_, ctx, out, [&](const CallContext& cc) -> base::Result<pb::CompactionResponse> {
      // Compaction discards history for every user: administrators only.
      UNICORV_RETURN_IF_ERROR(RequireAdmin(s_, cc));
      return s_->Compact(cc, *r);
    });
  }

 private:
  V3Server* s_;
  StreamRegistry* reg_;
};

using LeaseBase = pb::Lease::WithCallbackMethod_LeaseGrant<pb::Lease::WithCallbackMethod_LeaseRevoke<pb::Lease::Service>>;

class LeaseService final : public LeaseBase {
 public:
  LeaseService(V3Server* s, StreamRegistry* reg) : s_(s), reg_(reg) {}
  grpc::ServerUnaryReactor* LeaseGrant(grpc::CallbackServerContext* ctx, const pb::LeaseGrantRequest* r,
                                       pb::LeaseGrantResponse* out) override {
    return ServeOn(s_, ctx, r, out, &ServeLeaseGrant);
  }
  grpc::ServerUnaryReactor* LeaseRevoke(grpc::CallbackServerContext* ctx, const pb::LeaseRevokeRequest* r,
                                        pb::LeaseRevokeResponse* out) override {
    return ServeOn(s_, ctx, r, out, &ServeLeaseRevoke);
  }
  grpc::Status LeaseTimeToLive(ServerContext* ctx, const pb::LeaseTimeToLiveRequest* r,
                               pb::LeaseTimeToLiveResponse* out) override {
    return Unary(s_, reg_, ctx, out, [&](const CallContext& cc) { return s_->LeaseTimeToLive(cc, *r); });
  }
  grpc::Status LeaseKeepAlive(ServerContext* ctx,
                              grpc::ServerReaderWriter<pb::LeaseKeepAliveResponse, pb::LeaseKeepAliveRequest>* stream)
      override {
    StreamGuard guard(s_, reg_, ctx);
    if (!guard.status().ok()) return guard.status();
    CallContext cc = MakeCallContext(ctx, guard.cancel().get_token());
    pb::LeaseKeepAliveRequest req;
    while (stream->Read(&req)) {
      pb::LeaseKeepAliveResponse resp;
      resp.set_id(req.id());
      // Filled before the renewal, so its revision is never later than it.
      Fill(s_, resp.mutable_header());
      auto ttl = s_->LeaseRenew(cc, req.id());
      if (!ttl.ok() && !base::Is(ttl.status(), lease::kErrLeaseNotFound)) return ToGrpcStatus(ToGRPCError(ttl.status()));
      resp.set_ttl(ttl.ok() ? *ttl : 0);
      if (!stream->Write(resp)) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "send failed");
    }
    if (ctx->IsCancelled()) return grpc::Status::CANCELLED;
    return grpc::Status::OK;
  }

 private:
  V3Server* s_;
  StreamRegistry* reg_;
};

// Peer URLs of a member, checked as the membership checks them: trimmed,
// scheme http, https, unix or unixs, a host:port address, no path; at least
// one; sorted by their text form.
std::optional<std::vector<std::string>> ParsePeerURLs(const google::protobuf::RepeatedPtrField<std::string>& in) {
  auto urls = types::NewURLs(std::vector<std::string>(in.begin(), in.end()));
  if (!urls.ok()) return std::nullopt;
  return urls->StringSlice();
}

class ClusterService final : public pb::Cluster::Service {
 public:
  ClusterService(V3Server* s, StreamRegistry* reg) : s_(s), reg_(reg) {}
  grpc::Status MemberAdd(ServerContext* ctx, const pb::MemberAddRequest* r, pb::MemberAddResponse* out) override {
    if (auto st = Precheck(s_, ctx); !st.ok()) return st;
    auto urls = ParsePeerURLs(r->peerurls());
    if (!urls) return ToGrpcStatus(rt::ErrGRPCMemberBadURLs());
    TrackedCall call(reg_, ctx);
    auto id = s_->AddMember(MakeCallContext(ctx, call.token()), *urls);
    if (!id.ok()) return ToGrpcStatus(ToGRPCError(id.status()));
    Header(out->mutable_header());
    out->mutable_member()->set_id(*id);
    for (auto& u : *urls) out->mutable_member()->add_peerurls(u);
    return grpc::Status::OK;
  }
  grpc::Status MemberRemove(ServerContext* ctx, const pb::MemberRemoveRequest* r,
                            pb::MemberRemoveResponse* out) override {
    if (auto st = Precheck(s_, ctx); !st.ok()) return st;
    TrackedCall call(reg_, ctx);
    auto st = s_->RemoveMember(MakeCallContext(ctx, call.token()), r->id());
    if (!st.ok()) return ToGrpcStatus(ToGRPCError(st));
    Header(out->mutable_header());
    return grpc::Status::OK;
  }
  grpc::Status MemberUpdate(ServerContext* ctx, const pb::MemberUpdateRequest* r,
                            pb::MemberUpdateResponse* out) override {
    if (auto st = Precheck(s_, ctx); !st.ok()) return st;
    // Checked as for an addition: a URL the transport cannot dial must not
    // reach the membership.
    auto urls = ParsePeerURLs(r->peerurls());
    if (!urls) return ToGrpcStatus(rt::ErrGRPCMemberBadURLs());
    TrackedCall call(reg_, ctx);
    auto st = s_->UpdateMember(MakeCallContext(ctx, call.token()), r->id(), *urls);
    if (!st.ok()) return ToGrpcStatus(ToGRPCError(st));
    Header(out->mutable_header());
    return grpc::Status::OK;
  }
  grpc::Status MemberList(ServerContext* ctx, const pb::MemberListRequest*, pb::MemberListResponse* out) override {
    if (auto st = Precheck(s_, ctx); !st.ok()) return st;
    Header(out->mutable_header());
    for (auto& m : s_->Members()) *out->add_members() = m;
    return grpc::Status::OK;
  }

 private:
  // Cluster answers carry no revision.
  void Header(pb::ResponseHeader* h) {
    h->set_cluster_id(s_->ClusterID());
    h->set_member_id(s_->ID());
    h->set_raft_term(s_->Term());
  }
  V3Server* s_;
  StreamRegistry* reg_;
};

class MaintenanceService final : public pb::Maintenance::Service {
 public:
  MaintenanceService(V3Server* s, StreamRegistry* reg) : s_(s), reg_(reg) {}

  grpc::Status Alarm(ServerContext* ctx, const pb::AlarmRequest* r, pb::AlarmResponse* out) override {
    if (auto st = Precheck(s_, ctx); !st.ok()) return st;
    TrackedCall call(reg_, ctx);
    CallContext cc = MakeCallContext(ctx, call.token());
    // Clearing an alarm re-opens writes to the whole cluster: administrators only.
    if (r->action() == pb::AlarmRequest::DEACTIVATE)
      if (auto st = RequireAdmin(s_, cc); !st.ok()) return ToGrpcStatus(ToGRPCError(st));
    auto resp = s_->Alarm(cc, *r);
    if (!resp.ok()) return UnmappedGrpcStatus(resp.status());
    *out = std::move(resp).value();
    return grpc::Status::OK;
  }
  grpc::Status Status(ServerContext* ctx, const pb::StatusRequest*, pb::StatusResponse* out) override {
    if (auto st = AdminCheck(ctx); !st.ok()) return st;
    int64_t rev = s_->KV().Rev();
    int64_t size = s_->Backend().Size();
    uint64_t leader = s_->Leader(), index = s_->Index(), term = s_->Term();
    out->mutable_header()->set_revision(rev);
    Fill(s_, out->mutable_header());
    out->set_version(std::string(kServerVersion));
    out->set_dbsize(size);
    out->set_leader(leader);
    out->set_raftindex(index);
    out->set_raftterm(term);
    return grpc::Status::OK;
  }
  grpc::Status Defragment(ServerContext* ctx, const pb::DefragmentRequest*, pb::DefragmentResponse*) override {
    if (auto st = AdminCheck(ctx); !st.ok()) return st;
    base::LogInfo("starting to defragment the storage backend...");
    if (auto st = s_->Backend().Defrag(); !st.ok()) {
      base::LogError("failed to defragment the storage backend ({})", st.message());
      return UnmappedGrpcStatus(st);
    }
    base::LogInfo("finished defragmenting the storage backend");
    return grpc::Status::OK;
  }
  grpc::Status Hash(ServerContext* ctx, const pb::HashRequest*, pb::HashResponse* out) override {
    if (auto st = AdminCheck(ctx); !st.ok()) return st;
    auto h = s_->KV().Hash();
    if (!h.ok()) return ToGrpcStatus(ToGRPCError(h.status()));
    out->mutable_header()->set_revision(h->rev);
    Fill(s_, out->mutable_header());
    out->set_hash(h->hash);
    return grpc::Status::OK;
  }
  grpc::Status Snapshot(ServerContext* ctx, const pb::SnapshotRequest*,
                        grpc::ServerWriter<pb::SnapshotResponse>* writer) override {
    StreamGuard guard(s_, reg_, ctx);
    if (!guard.status().ok()) return guard.status();
    if (auto st = AdminCheckOnly(ctx, guard.cancel().get_token()); !st.ok()) return st;
    std::shared_ptr<mvcc::backend::Snapshot> snap = s_->Backend().TakeSnapshot();
    // The file lacks the changes the backend holds for want of space.
    if (!s_->Backend().Unsaved().ok()) return ToGrpcStatus(rt::ErrGRPCNoDiskSpace());
    int64_t size = snap->Size();
    auto image = pkg::ioutil::NewPipeReader([snap](std::ostream& os) -> base::Status {
      auto written = snap->WriteTo(os);
      if (!written.ok()) base::LogError("error writing snapshot ({})", written.status().message());
      base::Status closed = snap->Close();
      if (!closed.ok()) base::LogError("error closing snapshot ({})", closed.message());
      return written.ok() ? closed : written.status();
    });

    SHA256_CTX sha;
    SHA256_Init(&sha);
    int64_t sent = 0;
    std::string piece(kSnapshotChunk, '\0');
    while (sent < size) {
      auto n = image->Read(piece.data(), piece.size());
      // The writer's failure is the client's answer, so it learns why.
      if (!n.ok()) return ToGrpcStatus(ToGRPCError(n.status()));
      // The image ended early without a failure. Never send empty pieces.
      if (*n == 0) return ToGrpcStatus(ToGRPCError(base::DataLoss("snapshot image ended early")));
      sent += static_cast<int64_t>(*n);
      pb::SnapshotResponse resp;
      resp.set_remaining_bytes(static_cast<uint64_t>(std::max<int64_t>(0, size - sent)));
      resp.set_blob(piece.data(), *n);
      if (!writer->Write(resp)) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "send failed");
      SHA256_Update(&sha, piece.data(), *n);
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(digest, &sha);
    pb::SnapshotResponse last;
    last.set_blob(std::string(reinterpret_cast<char*>(digest), sizeof digest));
    if (!writer->Write(last)) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "send failed");
    return grpc::Status::OK;
  }

 private:
  grpc::Status AdminCheck(ServerContext* ctx) {
    if (auto st = Precheck(s_, ctx); !st.ok()) return st;
    TrackedCall call(reg_, ctx);
    return AdminCheckOnly(ctx, call.token());
  }
  // The administrator check's errors reach the client untranslated.
  grpc::Status AdminCheckOnly(ServerContext* ctx, std::stop_token cancel) {
    auto st = RequireAdmin(s_, MakeCallContext(ctx, std::move(cancel)));
    return st.ok() ? grpc::Status::OK : UnmappedGrpcStatus(st);
  }
  V3Server* s_;
  StreamRegistry* reg_;
};

class AuthService final : public pb::Auth::Service {
 public:
  AuthService(V3Server* s, StreamRegistry* reg) : s_(s), reg_(reg) {}
#define UNICORV_AUTH_METHOD(Method, Req, Resp, field, retry)                                    \
  grpc::Status Method(ServerContext* ctx, const pb::Req* r, pb::Resp* out) override {           \
    return Unary(s_, reg_, ctx, out, [&](const CallContext& cc) { return s_->Method(cc, *r); }, false); \
  }
  UNICORV_HOARD_AUTH_CALLS(UNICORV_AUTH_METHOD)
#undef UNICORV_AUTH_METHOD

 private:
  V3Server* s_;
  StreamRegistry* reg_;
};

}  // namespace

struct Server::Impl {
  Impl(V3Server* s, base::clock::Clock* clock)
      : s(s),
        kv(s, &streams),
        watch(s, &streams, clock),
        lease(s, &streams),
        cluster(s, &streams),
        auth(s, &streams),
        maintenance(s, &streams) {}
  V3Server* s;
  StreamRegistry streams;
  KVService kv;
  WatchService watch;
  LeaseService lease;
  ClusterService cluster;
  AuthService auth;
  MaintenanceService maintenance;
  std::string address;  // ListenOn's; empty when the caller serves
  std::shared_ptr<grpc::ServerCredentials> creds;
  std::atomic<int> port{0};
  std::unique_ptr<grpc::Server> server;
  // The leader watch and the poll for calls whose clients went: loops on
  // the store's shared threads, none held between passes.
  std::unique_ptr<pkg::wait::Periodic> monitor;
  EndedCallPoll ended_calls{&streams, kEndedCallPoll};
  int missing_leader = 0;  // the monitor's, one pass at a time

  // Cancels leader-requiring streams once three election timeouts in a row
  // found no leader; the count is not reset, so later streams are cancelled
  // at the next period while the leader stays missing.
  void MonitorLeader() {
    missing_leader = s->Leader() != 0 ? 0 : missing_leader + 1;
    if (missing_leader >= 3) streams.CancelAll(/*leader_lost=*/true);
  }
};

Server::Server(V3Server* s, base::clock::Clock* clock) : impl_(std::make_unique<Impl>(s, clock)) {}
Server::~Server() { StopAndJoin(); }

void Server::ListenOn(std::string address, std::shared_ptr<grpc::ServerCredentials> creds) {
  impl_->address = std::move(address);
  impl_->creds = creds ? std::move(creds) : grpc::InsecureServerCredentials();
}

int Server::Port() const { return impl_->port.load(); }

void Server::RegisterOn(grpc::ServerBuilder& b) {
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(NewMetricsInterceptorFactory(impl_->s));
  b.experimental().SetInterceptorCreators(std::move(interceptors));
  b.RegisterService(&impl_->kv);
  b.RegisterService(&impl_->watch);
  b.RegisterService(&impl_->lease);
  b.RegisterService(&impl_->cluster);
  b.RegisterService(&impl_->auth);
  b.RegisterService(&impl_->maintenance);
}

base::Status Server::OnStart() {
  if (!impl_->address.empty()) {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort(impl_->address, impl_->creds, &port);
    RegisterOn(b);
    impl_->server = b.BuildAndStart();
    if (!impl_->server || port == 0) return base::Unavailable("cannot listen for grpc clients on " + impl_->address);
    impl_->port = port;
  }
  impl_->missing_leader = 0;
  impl_->monitor = std::make_unique<pkg::wait::Periodic>(
      [this](std::stop_token) {
        impl_->MonitorLeader();
        return true;
      },
      pkg::wait::Periodic::Options{.period = impl_->s->ElectionTimeout(), .now = false});
  impl_->ended_calls.Start();
  return base::OkStatus();
}

void Server::OnStopRequested() {
  // Ends waits of running calls first, so the shutdown does not wait on them.
  impl_->streams.CancelAll();
  impl_->streams.StopAllTracked();
}

base::Status Server::OnStop() {
  if (impl_->server) {
    impl_->server->Shutdown(base::clock::RealClock::Get().Now());
    impl_->server.reset();
  }
  impl_->monitor.reset();
  impl_->ended_calls.Stop();
  return base::OkStatus();
}

}  // namespace unicorv::hoard::hoardserver::api::v3rpc
