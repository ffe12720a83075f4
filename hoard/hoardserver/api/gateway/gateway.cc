#include "hoard/hoardserver/api/gateway/gateway.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <climits>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wrappers.pb.h>

#include "base/http/detach.h"
#include "base/mutex.h"
#include "hoard/hoardserver/api/gateway/json.h"
#include "hoard/hoardserver/hoardserverpb/rpc.grpc.pb.h"
#include "base/strings/quote.h"

namespace unicorv::hoard::hoardserver::api::gateway {
namespace {

namespace pb = ::hoardserverpb;
namespace gp = google::protobuf;
namespace bh = http::bh;

enum class Kind { kUnary, kWatch, kKeepAlive, kSnapshot };

struct Method {
  std::string name;
  const gp::Message* request = nullptr;  // prototypes
  const gp::Message* response = nullptr;
  Kind kind = Kind::kUnary;
};

std::string_view HTTPStatusText(int status) {
  auto text = bh::obsolete_reason(static_cast<bh::status>(status));
  return std::string_view(text.data(), text.size());
}

using base::strings::JSONString;

http::Response JSONResponse(int status, std::string body) {
  http::Response res{static_cast<bh::status>(status), 11};
  res.set(bh::field::content_type, "application/json");
  res.body() = std::move(body);
  return res;
}

void SendError(http::ResponseWriter& w, const grpc::Status& st) {
  int status = HTTPStatusFromCode(st.error_code());
  (void)w.Send(JSONResponse(status, "{\"error\":" + JSONString(st.error_message()) +
                                        ",\"code\":" + std::to_string(static_cast<int>(st.error_code())) + "}"));
}

std::string StreamErrorLine(const grpc::Status& st) {
  int status = HTTPStatusFromCode(st.error_code());
  return "{\"error\":{\"grpc_code\":" + std::to_string(static_cast<int>(st.error_code())) +
         ",\"http_code\":" + std::to_string(status) + ",\"message\":" + JSONString(st.error_message()) +
         ",\"http_status\":" + JSONString(HTTPStatusText(status)) + "}}\n";
}

std::string ResultLine(const gp::Message& m) { return "{\"result\":" + ToJSON(m) + "}\n"; }

// A stream's request objects, one after the other in the body; false when
// they do not parse, and the refusal sent.
template <class Req>
bool ParseRequests(http::ServerRequest& r, http::ResponseWriter& w, std::vector<Req>* reqs) {
  auto pieces = SplitObjects(r.msg.body());
  if (!pieces.ok()) {
    SendError(w, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, pieces.status().message()));
    return false;
  }
  reqs->resize(pieces->size());
  for (size_t i = 0; i < reqs->size(); i++) {
    if (auto st = FromJSON((*pieces)[i], &(*reqs)[i]); !st.ok()) {
      SendError(w, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, st.message()));
      return false;
    }
  }
  return true;
}

// The end of a stream whose call is over: an error before the first line
// is answered as a unary call's, one after it as the last line.
void EndStream(http::ResponseWriter& w, const grpc::Status& st) {
  if (!w.Started()) {
    if (!st.ok()) return SendError(w, st);
    bh::fields h;
    h.set(bh::field::content_type, "application/json");
    (void)w.StartStream(200, std::move(h));
    return;
  }
  if (!st.ok()) (void)w.WriteChunk(StreamErrorLine(st));
}

bool ValidMetadataKey(std::string_view k) {
  if (k.empty() || k.starts_with("grpc-") || k.ends_with("-bin")) return false;
  for (char c : k) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

void ForwardMetadata(const http::Request& req, grpc::ClientContext* ctx) {
  constexpr std::string_view kPrefix = "grpc-metadata-";
  for (const auto& f : req) {
    std::string name(f.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key;
    if (name.starts_with(kPrefix)) {
      key = name.substr(kPrefix.size());
    } else if (name == "authorization") {
      key = name;
    } else {
      continue;
    }
    if (ValidMetadataKey(key)) ctx->AddMetadata(key, std::string(f.value()));
  }
}

grpc::ByteBuffer ToBuffer(const gp::Message& m) {
  std::string bytes = m.SerializeAsString();
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

bool FromBuffer(const grpc::ByteBuffer& b, gp::Message* m) {
  std::vector<grpc::Slice> slices;
  if (!b.Dump(&slices).ok()) return false;
  std::string bytes;
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return m->ParseFromString(bytes);
}

}  // namespace

const std::vector<Route>& Routes() {
  static const std::vector<Route> routes = {
      {"/v3alpha/kv/range", "/hoardserverpb.KV/Range"},
      {"/v3alpha/kv/put", "/hoardserverpb.KV/Put"},
      {"/v3alpha/kv/deleterange", "/hoardserverpb.KV/DeleteRange"},
      {"/v3alpha/kv/txn", "/hoardserverpb.KV/Txn"},
      {"/v3alpha/kv/compaction", "/hoardserverpb.KV/Compact"},
      {"/v3alpha/watch", "/hoardserverpb.Watch/Watch"},
      {"/v3alpha/lease/grant", "/hoardserverpb.Lease/LeaseGrant"},
      {"/v3alpha/kv/lease/revoke", "/hoardserverpb.Lease/LeaseRevoke"},
      {"/v3alpha/lease/keepalive", "/hoardserverpb.Lease/LeaseKeepAlive"},
      {"/v3alpha/kv/lease/timetolive", "/hoardserverpb.Lease/LeaseTimeToLive"},
      {"/v3alpha/cluster/member/add", "/hoardserverpb.Cluster/MemberAdd"},
      {"/v3alpha/cluster/member/remove", "/hoardserverpb.Cluster/MemberRemove"},
      {"/v3alpha/cluster/member/update", "/hoardserverpb.Cluster/MemberUpdate"},
      {"/v3alpha/cluster/member/list", "/hoardserverpb.Cluster/MemberList"},
      {"/v3alpha/maintenance/alarm", "/hoardserverpb.Maintenance/Alarm"},
      {"/v3alpha/maintenance/status", "/hoardserverpb.Maintenance/Status"},
      {"/v3alpha/maintenance/defragment", "/hoardserverpb.Maintenance/Defragment"},
      {"/v3alpha/maintenance/hash", "/hoardserverpb.Maintenance/Hash"},
      {"/v3alpha/maintenance/snapshot", "/hoardserverpb.Maintenance/Snapshot"},
      {"/v3alpha/auth/enable", "/hoardserverpb.Auth/AuthEnable"},
      {"/v3alpha/auth/disable", "/hoardserverpb.Auth/AuthDisable"},
      {"/v3alpha/auth/authenticate", "/hoardserverpb.Auth/Authenticate"},
      {"/v3alpha/auth/user/add", "/hoardserverpb.Auth/UserAdd"},
      {"/v3alpha/auth/user/get", "/hoardserverpb.Auth/UserGet"},
      {"/v3alpha/auth/user/list", "/hoardserverpb.Auth/UserList"},
      {"/v3alpha/auth/user/delete", "/hoardserverpb.Auth/UserDelete"},
      {"/v3alpha/auth/user/changepw", "/hoardserverpb.Auth/UserChangePassword"},
      {"/v3alpha/auth/user/grant", "/hoardserverpb.Auth/UserGrantRole"},
      {"/v3alpha/auth/user/revoke", "/hoardserverpb.Auth/UserRevokeRole"},
      {"/v3alpha/auth/role/add", "/hoardserverpb.Auth/RoleAdd"},
      {"/v3alpha/auth/role/get", "/hoardserverpb.Auth/RoleGet"},
      {"/v3alpha/auth/role/list", "/hoardserverpb.Auth/RoleList"},
      {"/v3alpha/auth/role/delete", "/hoardserverpb.Auth/RoleDelete"},
      {"/v3alpha/auth/role/grant", "/hoardserverpb.Auth/RoleGrantPermission"},
      {"/v3alpha/auth/role/revoke", "/hoardserverpb.Auth/RoleRevokePermission"},
  };
  return routes;
}

int HTTPStatusFromCode(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return 200;
    case grpc::StatusCode::CANCELLED: return 408;
    case grpc::StatusCode::UNKNOWN: return 500;
    case grpc::StatusCode::INVALID_ARGUMENT: return 400;
    case grpc::StatusCode::DEADLINE_EXCEEDED: return 504;
    case grpc::StatusCode::NOT_FOUND: return 404;
    case grpc::StatusCode::ALREADY_EXISTS: return 409;
    case grpc::StatusCode::PERMISSION_DENIED: return 403;
    case grpc::StatusCode::UNAUTHENTICATED: return 401;
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return 429;
    case grpc::StatusCode::FAILED_PRECONDITION: return 400;
    case grpc::StatusCode::ABORTED: return 409;
    case grpc::StatusCode::OUT_OF_RANGE: return 400;
    case grpc::StatusCode::UNIMPLEMENTED: return 501;
    case grpc::StatusCode::INTERNAL: return 500;
    case grpc::StatusCode::UNAVAILABLE: return 503;
    case grpc::StatusCode::DATA_LOSS: return 500;
    default: return 500;
  }
}

std::shared_ptr<grpc::Channel> Dial(const std::string& address, std::shared_ptr<grpc::ChannelCredentials> creds) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(INT_MAX);
  return grpc::CreateCustomChannel(address, std::move(creds), args);
}

struct Gateway::Impl {
  explicit Impl(std::shared_ptr<grpc::Channel> ch)
      : channel(ch), generic(ch), watch(pb::Watch::NewStub(ch)), lease(pb::Lease::NewStub(ch)),
        maintenance(pb::Maintenance::NewStub(ch)) {
    const gp::DescriptorPool* pool = pb::RangeRequest::descriptor()->file()->pool();
    auto* factory = gp::MessageFactory::generated_factory();
    for (const auto& r : Routes()) {
      std::string_view full = r.method.substr(1);
      size_t slash = full.find('/');
      const gp::ServiceDescriptor* svc = pool->FindServiceByName(std::string(full.substr(0, slash)));
      const gp::MethodDescriptor* md = svc == nullptr ? nullptr : svc->FindMethodByName(std::string(full.substr(slash + 1)));
      if (md == nullptr) std::abort();  // the table names a method the services do not declare
      Method m;
      m.name = std::string(r.method);
      m.request = factory->GetPrototype(md->input_type());
      m.response = factory->GetPrototype(md->output_type());
      if (md->client_streaming() && md->output_type() == pb::WatchResponse::descriptor()) {
        m.kind = Kind::kWatch;
      } else if (md->client_streaming()) {
        m.kind = Kind::kKeepAlive;
      } else if (md->server_streaming()) {
        m.kind = Kind::kSnapshot;
      }
      methods.emplace(std::string(r.path), m);
    }
  }

  // Holds a place in the gateway's gate and registers the call so a stop
  // can cancel it; cancels it when the client goes away. False when the
  // gateway is stopping.
  class Call {
   public:
    Call(Impl* impl, grpc::ClientContext* ctx, std::stop_token gone)
        : impl_(impl), ctx_(ctx), pass_(impl->gate->Enter()), gone_(gone, [ctx] { ctx->TryCancel(); }) {
      if (!pass_) return;
      base::MutexLock l(impl_->mu);
      // A stop that began after the pass was taken cancels the calls it
      // finds registered; one registered later cancels itself here.
      impl_->calls.insert(ctx_);
      if (impl_->stopping) ctx_->TryCancel();
    }
    ~Call() {
      if (!pass_) return;
      base::MutexLock l(impl_->mu);
      impl_->calls.erase(ctx_);
    }
    bool ok() const { return static_cast<bool>(pass_); }

   private:
    Impl* impl_;
    grpc::ClientContext* ctx_;
    base::Gate::Pass pass_;
    std::stop_callback<std::function<void()>> gone_;
  };

  void Unary(const Method& m, http::ServerRequest& r, http::ResponseWriter& w);
  void Watch(http::ServerRequest& r, http::ResponseWriter& w);
  class WatchCall;
  template <class Req, class Resp, class Open>
  void Stream(http::ServerRequest& r, http::ResponseWriter& w, Open open);

  std::shared_ptr<grpc::Channel> channel;
  grpc::GenericStub generic;
  std::unique_ptr<pb::Watch::Stub> watch;
  std::unique_ptr<pb::Lease::Stub> lease;
  std::unique_ptr<pb::Maintenance::Stub> maintenance;
  std::map<std::string, Method, std::less<>> methods;  // by path; read-only after construction

  base::Gate* gate = nullptr;  // the gateway's
  base::Mutex mu;
  bool stopping GUARDED_BY(mu) = false;
  std::set<grpc::ClientContext*> calls GUARDED_BY(mu);
};

namespace {
const grpc::Status kClosed(grpc::StatusCode::UNAVAILABLE, "gateway: closed");
}

// A watch's call, driven by the RPC library's callbacks. The handler waits
// for the first message only (the store answers a watch's creation at
// once); once the answer is detached the call holds no thread: each message
// is written as it comes, and the next is read only once the answer has
// room, so a client that does not read holds back the store's stream
// instead of this process's memory.
class Gateway::Impl::WatchCall final : public grpc::ClientBidiReactor<pb::WatchRequest, pb::WatchResponse>,
                        public std::enable_shared_from_this<WatchCall> {
 public:
  WatchCall(Gateway::Impl* impl, std::vector<pb::WatchRequest> reqs) : impl_(impl), reqs_(std::move(reqs)) {}

  // On the handler's thread.
  void Serve(http::ServerRequest& r, http::ResponseWriter& w) {
    // The call's place lasts until it is done; the handler's own, until
    // it has written what it writes.
    base::Gate::Pass handler = impl_->gate->Enter();
    pass_ = impl_->gate->Enter();
    if (!handler || !pass_) return SendError(w, kClosed);
    ForwardMetadata(r.msg, &ctx_);
    {
      base::MutexLock l(impl_->mu);
      impl_->calls.insert(&ctx_);
      if (impl_->stopping) ctx_.TryCancel();
    }
    self_ = shared_from_this();  // until OnDone
    impl_->watch->async()->Watch(&ctx_, this);
    if (reqs_.empty()) {
      StartWritesDone();
    } else {
      StartWrite(&reqs_[0]);
    }
    AddHold();  // while a read may still be started from outside a callback
    {
      base::MutexLock l(mu_);
      reading_ = true;
    }
    StartRead(&resp_);
    StartCall();

    std::stop_callback gone(r.gone, [this] { Cancel(); });
    for (;;) {
      std::optional<std::string> line;
      {
        base::MutexLock l(mu_);
        cv_.Wait(l, [this]() REQUIRES(mu_) { return line_.has_value() || done_; });
        line.swap(line_);
      }
      if (!line) return Ended(r, w);
      if (!w.Started()) {
        bh::fields h;
        h.set(bh::field::content_type, "application/json");
        if (!w.StartStream(200, std::move(h)).ok()) return Cancel();
      }
      if (!w.WriteChunk(*line).ok()) return Cancel();
      if (auto out = http::DetachStream(w)) return Detached(std::move(out));
      Want();
    }
  }

 private:
  // The call ended before the answer was detached: as a blocking stream
  // ends.
  void Ended(http::ServerRequest& r, http::ResponseWriter& w) {
    grpc::Status st;
    {
      base::MutexLock l(mu_);
      st = status_;
    }
    if (!r.gone.stop_requested()) EndStream(w, st);
  }

  void Detached(std::shared_ptr<http::DetachedStream> out) {
    std::weak_ptr<WatchCall> weak = weak_from_this();
    out->OnRoom([weak] {
      if (auto self = weak.lock()) self->Want();
    });
    out->OnEnd([weak] {
      if (auto self = weak.lock()) self->ClientGone();
    });
    {
      base::MutexLock l(mu_);
      out_ = std::move(out);
    }
    Want();
  }

  void OnWriteDone(bool ok) override {
    if (ok && ++written_ < reqs_.size()) return StartWrite(&reqs_[written_]);
    StartWritesDone();
  }

  void OnReadDone(bool ok) override {
    std::shared_ptr<http::DetachedStream> out;
    std::string line;
    {
      base::MutexLock l(mu_);
      reading_ = false;
      if (!ok) {
        over_ = true;
      } else if (out_) {
        out = out_;
      } else {
        line_ = ResultLine(resp_);
        cv_.NotifyAll();
      }
    }
    if (out) {
      // Read again only while the answer has room; OnRoom says when.
      if (out->Write(ResultLine(resp_))) Want();
      return;
    }
    Pump();
  }

  void OnDone(const grpc::Status& st) override {
    std::shared_ptr<http::DetachedStream> out;
    bool gone;
    {
      base::MutexLock l(mu_);
      done_ = true;
      status_ = st;
      out = out_;
      gone = client_gone_;
      cv_.NotifyAll();
    }
    if (out) {
      if (!st.ok() && !gone) out->Write(StreamErrorLine(st));
      out->Finish();
    }
    {
      base::MutexLock l(impl_->mu);
      impl_->calls.erase(&ctx_);
    }
    auto self = std::move(self_);  // may be the last reference
  }

  // The reader of the answer is ready for the next message.
  void Want() {
    {
      base::MutexLock l(mu_);
      want_ = true;
    }
    Pump();
  }
  void Cancel() {
    {
      base::MutexLock l(mu_);
      cancelled_ = true;
    }
    ctx_.TryCancel();
    Pump();
  }
  void ClientGone() {
    {
      base::MutexLock l(mu_);
      client_gone_ = true;
    }
    Cancel();
  }

  // Starts the next read when it is wanted, or lets the call end once no
  // read will be.
  void Pump() {
    bool read = false, release = false;
    {
      base::MutexLock l(mu_);
      if (!held_ || reading_) return;
      if (over_ || cancelled_) {
        held_ = false;
        release = true;
      } else if (want_ && !line_) {
        want_ = false;
        reading_ = read = true;
      }
    }
    if (read) StartRead(&resp_);
    if (release) RemoveHold();
  }

  Gateway::Impl* const impl_;
  std::vector<pb::WatchRequest> reqs_;
  size_t written_ = 0;  // callbacks only: one write at a time
  // Declared before the context so it is left only once the context is
  // gone: the context holds a reference to the channel, and the call most
  // often ends on one of the RPC library's own threads. Were the gateway
  // let go first, that reference could be the channel's last, and the
  // library would tear its callback threads down from one of them.
  base::Gate::Pass pass_;
  grpc::ClientContext ctx_;
  pb::WatchResponse resp_;  // the read in flight's, one at a time
  std::shared_ptr<WatchCall> self_;

  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<std::string> line_ GUARDED_BY(mu_);  // read, not yet taken by the handler
  std::shared_ptr<http::DetachedStream> out_ GUARDED_BY(mu_);
  bool held_ GUARDED_BY(mu_) = true;
  bool reading_ GUARDED_BY(mu_) = false;
  bool want_ GUARDED_BY(mu_) = false;
  bool over_ GUARDED_BY(mu_) = false;
  bool cancelled_ GUARDED_BY(mu_) = false;
  bool client_gone_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  grpc::Status status_ GUARDED_BY(mu_);
};

void Gateway::Impl::Watch(http::ServerRequest& r, http::ResponseWriter& w) {
  std::vector<pb::WatchRequest> reqs;
  if (!ParseRequests(r, w, &reqs)) return;
  std::make_shared<WatchCall>(this, std::move(reqs))->Serve(r, w);
}

void Gateway::Impl::Unary(const Method& m, http::ServerRequest& r, http::ResponseWriter& w) {
  std::unique_ptr<gp::Message> req(m.request->New());
  if (auto st = FromJSON(r.msg.body(), req.get()); !st.ok()) {
    return SendError(w, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, st.message()));
  }
  grpc::ClientContext ctx;
  ForwardMetadata(r.msg, &ctx);
  Call call(this, &ctx, r.gone);
  if (!call.ok()) return SendError(w, kClosed);

  grpc::ByteBuffer in = ToBuffer(*req), out;
  grpc::Status st;
  // A completion queue of the call's own, waited on by this thread: no
  // hand-over to another thread on the way back.
  grpc::CompletionQueue cq;
  auto rpc = generic.PrepareUnaryCall(&ctx, m.name, in, &cq);
  rpc->StartCall();
  rpc->Finish(&out, &st, &cq);
  void* tag = nullptr;
  bool ok = false;
  if (!cq.Next(&tag, &ok) || !ok) st = grpc::Status(grpc::StatusCode::INTERNAL, "gateway: call ended without an answer");
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  if (!st.ok()) return SendError(w, st);
  std::unique_ptr<gp::Message> resp(m.response->New());
  if (!FromBuffer(out, resp.get())) {
    return SendError(w, grpc::Status(grpc::StatusCode::INTERNAL, "gateway: cannot decode the answer"));
  }
  (void)w.Send(JSONResponse(200, ToJSON(*resp)));
}

// open(ctx, requests) starts the call, sends the requests, closes the
// sending side and gives back a reader of the answers.
template <class Req, class Resp, class Open>
void Gateway::Impl::Stream(http::ServerRequest& r, http::ResponseWriter& w, Open open) {
  std::vector<Req> reqs;
  if (!ParseRequests(r, w, &reqs)) return;
  grpc::ClientContext ctx;
  ForwardMetadata(r.msg, &ctx);
  Call call(this, &ctx, r.gone);
  if (!call.ok()) return SendError(w, kClosed);

  auto reader = open(&ctx, reqs);
  Resp resp;
  bool client_gone = false;
  while (reader->Read(&resp)) {
    if (!w.Started()) {
      bh::fields h;
      h.set(bh::field::content_type, "application/json");
      if (!w.StartStream(200, std::move(h)).ok()) client_gone = true;
    }
    if (client_gone || !w.WriteChunk(ResultLine(resp)).ok()) {
      client_gone = true;
      ctx.TryCancel();
      break;
    }
  }
  grpc::Status st = reader->Finish();
  if (!client_gone && !r.gone.stop_requested()) EndStream(w, st);
}

Gateway::Gateway(std::shared_ptr<grpc::Channel> channel) : impl_(std::make_unique<Impl>(std::move(channel))) {
  impl_->gate = &gate();
  (void)Start();  // nothing to bring up
}

Gateway::~Gateway() { StopAndJoin(); }

void Gateway::Serve(http::ServerRequest& r, http::ResponseWriter& w) const {
  auto it = impl_->methods.find(r.path);
  if (it == impl_->methods.end()) {
    return SendError(w, grpc::Status(grpc::StatusCode::NOT_FOUND, "Not Found"));
  }
  if (r.msg.method() != bh::verb::post) {
    http::Response res = JSONResponse(405, "{\"error\":\"Method Not Allowed\",\"code\":12}");
    res.set(bh::field::allow, "POST");
    (void)w.Send(std::move(res));
    return;
  }
  const Method& m = it->second;
  switch (m.kind) {
    case Kind::kUnary:
      return impl_->Unary(m, r, w);
    case Kind::kWatch:
      return impl_->Watch(r, w);
    case Kind::kKeepAlive:
      return impl_->Stream<pb::LeaseKeepAliveRequest, pb::LeaseKeepAliveResponse>(
          r, w, [this](grpc::ClientContext* ctx, const std::vector<pb::LeaseKeepAliveRequest>& reqs) {
            auto s = impl_->lease->LeaseKeepAlive(ctx);
            for (const auto& q : reqs) {
              if (!s->Write(q)) break;
            }
            s->WritesDone();
            return s;
          });
    case Kind::kSnapshot:
      return impl_->Stream<pb::SnapshotRequest, pb::SnapshotResponse>(
          r, w, [this](grpc::ClientContext* ctx, const std::vector<pb::SnapshotRequest>& reqs) {
            // One request; an empty body is the empty request.
            return impl_->maintenance->Snapshot(ctx, reqs.empty() ? pb::SnapshotRequest() : reqs.front());
          });
  }
}

http::Handler Gateway::AsHandler() const {
  return [this](http::ServerRequest& r, http::ResponseWriter& w) { Serve(r, w); };
}

void Gateway::OnStopRequested() {
  base::MutexLock l(impl_->mu);
  impl_->stopping = true;
  for (auto* ctx : impl_->calls) ctx->TryCancel();
}

}  // namespace unicorv::hoard::hoardserver::api::gateway
