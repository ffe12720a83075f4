/*
 * Serves the runtime and image gRPC services on a socket and hands calls to the DockerService
 * behind them. A handler that needs a context opens a CallWatch::Scope, passes its context into
 * the service and turns a failure into a gRPC status with ToGrpc. The scopes share one CallWatch,
 * whose timer carries client cancellations into the contexts' stop tokens. DockerServer owns the
 * watch, both handlers and the server: Start builds them in that order, and Stop ends the server
 * before the watch, since handlers still running use it.
 */
#include "pkg/corvlet/devedaruza/docker_server.h"

#include <sys/stat.h>

#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <memory>
#include <set>

#include "base/log.h"
#include "base/mutex.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "machinery/util/wait/periodic.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.grpc.pb.h"
#include "pkg/corvlet/util/endpoint.h"

namespace unicorv::pkg::corvlet::devedaruza {

using base::strings::Quote;

// Turns a gRPC call's cancellation into a stop token: sync handlers cannot
// be told, so a timer looks at the calls in flight every 50 ms, on the
// periodic pool and only while there are calls.
class CallWatch {
 public:
  CallWatch() = default;
  // The loop is moved out under the lock and destroyed after its release. Ending it waits for a
  // run of Look under way, and Look needs mu_, so destroying it under the lock could block for
  // good.
  ~CallWatch() {
    std::unique_ptr<machinery::util::wait::Periodic> loop;
    {
      base::MutexLock l(mu_);
      loop = std::move(loop_);
    }
  }

  struct Call {
    grpc::ServerContext* ctx;
    std::stop_source src;
  };

  // The runtime's context of one call, for as long as the scope lives.
  class Scope {
   public:
    // Registers the call, and starts the timer if none is running. The set holds the address of
    // call_, so a Scope has to stay where it was built, as a local of its handler does.
    Scope(CallWatch& w, grpc::ServerContext* ctx) : w_(w) {
      call_.ctx = ctx;
      {
        base::MutexLock l(w_.mu_);
        w_.calls_.insert(&call_);
        if (!w_.loop_) {
          // The lambda refers to the watch and not to this Scope, because the loop goes on for
          // other calls after the one that started it has ended. With now false the first look
          // comes after 50 ms, so a lone short call may end without one.
          w_.loop_ = std::make_unique<machinery::util::wait::Periodic>(
              [&w = w_] { w.Look(); },
              machinery::util::wait::Periodic::Options{.period = std::chrono::milliseconds(50), .now = false});
        }
      }
      cc_.cancel = call_.src.get_token();
      // gRPC gives wall clock time and the context takes steady time, so the time left is carried
      // over: a deadline 2 s ahead becomes steady now plus 2 s, and later changes of the wall
      // clock do not move it. A deadline already past gives a steady time in the past. For a call
      // without a deadline gRPC reports the maximum, and the field is left alone.
      auto deadline = ctx->deadline();
      if (deadline != std::chrono::system_clock::time_point::max()) {
        cc_.deadline = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - std::chrono::system_clock::now());
      }
    }
    // The entry is erased under the lock before call_ is destroyed, so Look does not meet a
    // dangling pointer. The last call out takes the loop with it. A call arriving meanwhile finds
    // loop_ empty and starts a new one; the two may overlap for a moment, as Look does its work
    // under the lock.
    ~Scope() {
      std::unique_ptr<machinery::util::wait::Periodic> idle;
      {
        base::MutexLock l(w_.mu_);
        w_.calls_.erase(&call_);
        if (w_.calls_.empty()) idle = std::move(w_.loop_);
      }
      // Ended outside the lock: its run under way takes it.
    }
    // The reference holds while the Scope lives, so it must not be kept after the handler returns.
    const Ctx& ctx() const { return cc_; }

   private:
    CallWatch& w_;
    Call call_;
    Ctx cc_;
  };

 private:
  void Look() {
    base::MutexLock l(mu_);
    for (auto* c : calls_) {
      // request_stop runs the registered stop callbacks on this thread with mu_ held, so a
      // callback must not open or close a Scope, which would need mu_ again. A cancelled call is
      // met again at each look until its handler returns; repeated requests do nothing.
      if (c->ctx->IsCancelled()) c->src.request_stop();
    }
  }

  base::Mutex mu_;
  // Not owned: each pointer leads into a live Scope.
  std::set<Call*> calls_ GUARDED_BY(mu_);
  std::unique_ptr<machinery::util::wait::Periodic> loop_ GUARDED_BY(mu_);  // while there are calls
};

namespace {

// Codes without a case reach the client as UNKNOWN. The message is passed on with each failure, so
// the cause is still readable there.
grpc::Status ToGrpc(const base::Status& st) {
  if (st.ok()) return grpc::Status::OK;
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  switch (st.code()) {
    case base::Code::kInvalidArgument: code = grpc::StatusCode::INVALID_ARGUMENT; break;
    case base::Code::kNotFound: code = grpc::StatusCode::NOT_FOUND; break;
    case base::Code::kDeadlineExceeded: code = grpc::StatusCode::DEADLINE_EXCEEDED; break;
    case base::Code::kCancelled: code = grpc::StatusCode::CANCELLED; break;
    case base::Code::kUnavailable: code = grpc::StatusCode::UNAVAILABLE; break;
    case base::Code::kPermissionDenied: code = grpc::StatusCode::PERMISSION_DENIED; break;
    case base::Code::kFailedPrecondition: code = grpc::StatusCode::FAILED_PRECONDITION; break;
    case base::Code::kResourceExhausted: code = grpc::StatusCode::RESOURCE_EXHAUSTED; break;
    case base::Code::kUnimplemented: code = grpc::StatusCode::UNIMPLEMENTED; break;
    default: break;
  }
  return grpc::Status(code, st.message());
}

grpc::Status NotImplemented() { return grpc::Status(grpc::StatusCode::UNKNOWN, "not implemented"); }

// Protobuf reads an unset submessage as an empty default, which the callee could not tell from one
// sent empty. Null keeps the two apart: a missing config can be refused, and a missing filter adds
// no condition. The pointer leads into the request and is good for the length of the call.
template <class Msg>
const Msg* Opt(bool has, const Msg& m) {
  return has ? &m : nullptr;
}

// gRPC runs these handlers on several threads at once. The class holds two borrowed pointers and
// nothing that changes, so it needs no lock of its own, but the service behind it has to bear
// concurrent calls.
class Runtime final : public rt::RuntimeService::Service {
 public:
  Runtime(DockerService* s, CallWatch* w) : s_(s), w_(w) {}

  grpc::Status Version(grpc::ServerContext* c, const rt::VersionRequest* req, rt::VersionResponse* resp) override {
    CallWatch::Scope scope(*w_, c);
    auto v = s_->Version(scope.ctx());
    if (!v.ok()) return ToGrpc(v.status());
    *resp = std::move(v).value();
    return grpc::Status::OK;
  }
  // The service returns a plain message here and no error, so this call is answered OK and a
  // client has to look into the message for trouble.
  grpc::Status Status(grpc::ServerContext* c, const rt::StatusRequest*, rt::StatusResponse* resp) override {
    CallWatch::Scope scope(*w_, c);
    *resp->mutable_status() = s_->Status(scope.ctx());
    return grpc::Status::OK;
  }
  grpc::Status RunPodSandbox(grpc::ServerContext* c, const rt::RunPodSandboxRequest* req,
                             rt::RunPodSandboxResponse* resp) override {
    CallWatch::Scope scope(*w_, c);
    auto id = s_->RunPodSandbox(scope.ctx(), Opt(req->has_config(), req->config()));
    if (!id.ok()) return ToGrpc(id.status());
    resp->set_pod_sandbox_id(*id);
    return grpc::Status::OK;
  }
  grpc::Status StopPodSandbox(grpc::ServerContext* c, const rt::StopPodSandboxRequest* req,
                              rt::StopPodSandboxResponse*) override {
    CallWatch::Scope scope(*w_, c);
    // The reply stays empty and the status is the whole answer; the other stop, start and remove
    // handlers work the same way.
    return ToGrpc(s_->StopPodSandbox(scope.ctx(), req->pod_sandbox_id()));
  }
  grpc::Status RemovePodSandbox(grpc::ServerContext* c, const rt::RemovePodSandboxRequest* req,
                                rt::RemovePodSandboxResponse*) override {
    CallWatch::Scope scope(*w_, c);
    return ToGrpc(s_->RemovePodSandbox(scope.ctx(), req->pod_sandbox_id()));
  }
  grpc::Status PodSandboxStatus(grpc::ServerContext* c, const rt::PodSandboxStatusRequest* req,
                                rt::PodSandboxStatusResponse* resp) override {
    CallWatch::Scope scope(*w_, c);
    auto s = s_->PodSandboxStatus(scope.ctx(), req->pod_sandbox_id());
    if (!s.ok()) return ToGrpc(s.status());
    *resp->mutable_status() = std::move(s).value();
    return grpc::Status::OK;
  }
  grpc::Status ListPodSandbox(grpc::ServerContext* c, const rt::ListPodSandboxRequest* req,
                              rt::ListPodSandboxResponse* resp) override {
    CallWatch::Scope scope(*w_, c);
    auto l = s_->ListPodSandbox(scope.ctx(), Opt(req->has_filter(), req->filter()));
    if (!l.ok()) return ToGrpc(l.status());
    for (auto& s : *l) *resp->add_items() = std::move(s);
    return grpc::Status::OK;
  }
  grpc::Status CreateContainer(grpc::ServerContext* c, const rt::CreateContainerRequest* req,
                               rt::CreateContainerResponse* resp) override {
    CallWatch::Scope scope(*w_, c);
    auto id = s_->CreateContainer(scope.ctx(), req->pod_sandbox_id(), Opt(req->has_config(), req->config()),
                                  Opt(req->has_sandbox_config(), req->sandbox_config()));
    if (!id.ok()) return ToGrpc(id.status());
    resp->set_container_id(*id);
    return grpc::Status::OK;
  }
  grpc::Status StartContainer(grpc::ServerContext* c, const rt::StartContainerRequest* req,
                              rt::StartContainerResponse*) override {
    CallWatch::Scope scope(*w_, c);
    return ToGrpc(s_->StartContainer(scope.ctx(), req->container_id()));
  }
  grpc::Status StopContainer(grpc::ServerContext* c, const rt::StopContainerRequest* req,
                             rt::StopContainerResponse*) override {
    CallWatch::Scope scope(*w_, c);
    return ToGrpc(s_->StopContainer(scope.ctx(), req->container_id(), req->timeout()));
  }
  grpc::Status RemoveContainer(grpc::ServerContext* c, const rt::RemoveContainerRequest* req,
                               rt::RemoveContainerResponse*) override {
    CallWatch::Scope scope(*w_, c);
    return ToGrpc(s_->RemoveContainer(scope.ctx(), req->container_id()));
  }
  grpc::Status ListContainers(grpc::ServerContext* c, const rt::ListContainersRequest* req,
                              rt::ListContainersResponse* resp) override {
    CallWatch::Scope scope(*w_, c);
    auto l = s_->ListContainers(scope.ctx(), Opt(req->has_filter(), req->filter()));
    if (!l.ok()) return ToGrpc(l.status());
    for (auto& x : *l) *resp->add_containers() = std::move(x);
    return grpc::Status::OK;
  }
  grpc::Status ContainerStatus(grpc::ServerContext* c, const rt::ContainerStatusRequest* req,
                               rt::ContainerStatusResponse* resp) override {
    CallWatch::Scope scope(*w_, c);
    auto s = s_->ContainerStatus(scope.ctx(), req->container_id());
    if (!s.ok()) return ToGrpc(s.status());
    *resp->mutable_status() = std::move(s).value();
    return grpc::Status::OK;
  }
  grpc::Status ExecSync(grpc::ServerContext* c, const rt::ExecSyncRequest* req, rt::ExecSyncResponse* resp) override {
    CallWatch::Scope scope(*w_, c);
    std::string out, err;
    int code = 0;
    base::Status st = s_->ExecSync(scope.ctx(), req->container_id(), {req->cmd().begin(), req->cmd().end()},
                                   std::chrono::seconds(req->timeout()), &out, &err, &code);
    // A command that ran and ended with a nonzero code is a result and not a failed call: exit
    // code 3 gives an OK reply with exit_code 3 and the collected output. On other errors the
    // output is dropped and just the status goes back.
    if (!st.ok() && !base::Is(st, kErrExecExited)) return ToGrpc(st);
    resp->set_stdout(std::move(out));
    resp->set_stderr(std::move(err));
    resp->set_exit_code(code);
    return grpc::Status::OK;
  }
  // This is a single request and reply, so no stream data passes through here; the service's reply
  // goes back as it is. Attach and PortForward do the same.
  grpc::Status Exec(grpc::ServerContext* c, const rt::ExecRequest* req, rt::ExecResponse* resp) override {
    CallWatch::Scope scope(*w_, c);
    auto r = s_->Exec(scope.ctx(), *req);
    if (!r.ok()) return ToGrpc(r.status());
    *resp = std::move(*r);
    return grpc::Status::OK;
  }
  grpc::Status Attach(grpc::ServerContext* c, const rt::AttachRequest* req, rt::AttachResponse* resp) override {
    CallWatch::Scope scope(*w_, c);
    auto r = s_->Attach(scope.ctx(), *req);
    if (!r.ok()) return ToGrpc(r.status());
    *resp = std::move(*r);
    return grpc::Status::OK;
  }
  grpc::Status PortForward(grpc::ServerContext* c, const rt::PortForwardRequest* req,
                           rt::PortForwardResponse* resp) override {
    CallWatch::Scope scope(*w_, c);
    auto r = s_->PortForward(scope.ctx(), *req);
    if (!r.ok()) return ToGrpc(r.status());
    *resp = std::move(*r);
    return grpc::Status::OK;
  }
  // Answered without a Scope, since no service call is made that could be cancelled.
  grpc::Status ContainerStats(grpc::ServerContext*, const rt::ContainerStatsRequest*,
                              rt::ContainerStatsResponse*) override {
    return NotImplemented();
  }
  grpc::Status ListContainerStats(grpc::ServerContext*, const rt::ListContainerStatsRequest*,
                                  rt::ListContainerStatsResponse*) override {
    return NotImplemented();
  }
  grpc::Status UpdateRuntimeConfig(grpc::ServerContext*, const rt::UpdateRuntimeConfigRequest* req,
                                   rt::UpdateRuntimeConfigResponse*) override {
    // The service call takes no context, so no Scope is needed, and its outcome is not looked at:
    // the client gets OK. A request without a config arrives as null.
    s_->UpdateRuntimeConfig(Opt(req->has_runtime_config(), req->runtime_config()));
    return grpc::Status::OK;
  }

 private:
  DockerService* s_;
  CallWatch* w_;
};

// Built like Runtime and given the same watch, so one timer serves the calls of both services.
class Images final : public rt::ImageService::Service {
 public:
  Images(DockerService* s, CallWatch* w) : s_(s), w_(w) {}

  grpc::Status ListImages(grpc::ServerContext* c, const rt::ListImagesRequest* req,
                          rt::ListImagesResponse* resp) override {
    CallWatch::Scope scope(*w_, c);
    auto l = s_->ListImages(scope.ctx(), Opt(req->has_filter(), req->filter()));
    if (!l.ok()) return ToGrpc(l.status());
    for (auto& i : *l) *resp->add_images() = std::move(i);
    return grpc::Status::OK;
  }
  grpc::Status ImageStatus(grpc::ServerContext* c, const rt::ImageStatusRequest* req,
                           rt::ImageStatusResponse* resp) override {
    CallWatch::Scope scope(*w_, c);
    auto i = s_->ImageStatus(scope.ctx(), req->image());
    if (!i.ok()) return ToGrpc(i.status());
    // There are two layers: the result tells whether the lookup worked, and the value inside
    // whether there is an image. For an absent image the reply is OK with its image field unset,
    // which the client has to check.
    if (*i) *resp->mutable_image() = std::move(**i);
    return grpc::Status::OK;
  }
  grpc::Status PullImage(grpc::ServerContext* c, const rt::PullImageRequest* req, rt::PullImageResponse* resp) override {
    CallWatch::Scope scope(*w_, c);
    auto ref = s_->PullImage(scope.ctx(), req->image(), Opt(req->has_auth(), req->auth()));
    if (!ref.ok()) return ToGrpc(ref.status());
    resp->set_image_ref(*ref);
    return grpc::Status::OK;
  }
  grpc::Status RemoveImage(grpc::ServerContext* c, const rt::RemoveImageRequest* req, rt::RemoveImageResponse*) override {
    CallWatch::Scope scope(*w_, c);
    return ToGrpc(s_->RemoveImage(scope.ctx(), req->image()));
  }
  grpc::Status ImageFsInfo(grpc::ServerContext*, const rt::ImageFsInfoRequest*, rt::ImageFsInfoResponse*) override {
    return NotImplemented();
  }

 private:
  DockerService* s_;
  CallWatch* w_;
};

}  // namespace

DockerServer::DockerServer(std::string endpoint, DockerService* service)
    : endpoint_(std::move(endpoint)), service_(service) {}

// Running calls have to end while the handlers and the watch still exist, so the server is stopped
// before the members are destroyed.
DockerServer::~DockerServer() { Stop(); }

base::Status DockerServer::Start() {
  UNICORV_V(2)("Start devedaruza grpc server");
  // Puts the endpoint in front of each cause. The code is Unavailable whatever went wrong, so the
  // text alone tells the causes apart.
  auto fail = [&](const std::string& why) {
    return base::Unavailable("failed to listen on " + Quote(endpoint_) + ": " + why);
  };
  auto path = util::CreateListener(endpoint_);
  if (!path.ok()) return fail(path.status().message());
  path_ = *path;
  // A directory made here is the owner's alone; the socket itself is 0600.
  std::string dir = std::filesystem::path(path_).parent_path().string();
  struct stat st;
  // A failing stat is taken to mean that the directory is missing. One that exists keeps its mode,
  // and an empty parent, as with a bare file name, is skipped.
  if (!dir.empty() && ::stat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("mkdir " + dir + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  // Both handlers keep a bare pointer to the watch, so it is made before them.
  watch_ = std::make_unique<CallWatch>();
  runtime_ = std::make_unique<Runtime>(service_, watch_.get());
  image_ = std::make_unique<Images>(service_, watch_.get());
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort(util::GrpcTarget(path_), grpc::InsecureServerCredentials(), &port);
  // The builder does not take ownership: the two handler objects have to outlive the server.
  b.RegisterService(runtime_.get());
  b.RegisterService(image_.get());
  server_ = b.BuildAndStart();
  // BuildAndStart gives null when the server cannot be started, for example because the address
  // cannot be bound. server_ is then empty, so a later Stop returns at once.
  if (!server_) return fail("the gRPC server did not start");
  // The socket file appears when the server binds it, so its mode cannot be set any earlier. The
  // server takes no credentials of its own, which leaves it to the file modes who may connect.
  if (::chmod(path_.c_str(), 0600) != 0) {
    // Saved before Stop, whose own calls may overwrite errno. Stop runs so that a failed Start
    // leaves no server listening.
    int e = errno;
    Stop();
    return fail(base::ErrnoStatus(e, "chmod " + path_).message());
  }
  return base::OkStatus();
}

void DockerServer::Stop() {
  // Makes a repeated Stop do nothing, such as the destructor's after an explicit one or after a
  // Start that failed.
  if (!server_) return;
  UNICORV_V(2)("Stop docker server");
  // A deadline of now cancels the calls in flight instead of letting them finish. Their handlers
  // still have to return and learn of it through Look, up to about 50 ms later, so the watch keeps
  // running here and Stop takes as long as the slowest handler.
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  server_.reset();
  // No handler is left to use the watch now. runtime_ and image_ still hold its old address, but
  // without a server nothing calls them, and a new Start replaces both.
  watch_.reset();
}

}  // namespace unicorv::pkg::corvlet::devedaruza
