/*
 * Carries sandbox, container, exec and streaming calls to the container runtime over gRPC. Many
 * methods fill a request and hand it to Unary, which calls the stub and logs and converts a
 * failure; other calls do these steps themselves, and PodSandboxStatus and UpdateRuntimeConfig
 * return a gRPC error without logging it. Where callers rely on a field of the answer, it is
 * checked, and an incomplete answer becomes InvalidArgument. ExecSync reports through its own
 * result type, which tells a command that ran and failed from one that could not be run.
 */
#include <algorithm>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.grpc.pb.h"
#include "pkg/corvlet/remote/remote.h"
#include "pkg/corvlet/remote/utils.h"
#include "pkg/corvlet/util/endpoint.h"

namespace unicorv::pkg::corvlet::remote {
namespace {

using base::strings::Quote;
namespace rt = ::runtime;
using Duration = std::chrono::nanoseconds;

// For messages only: the words are joined with single spaces and not quoted, so {"a b"} and {"a",
// "b"} read alike.
std::string Join(const std::vector<std::string>& cmd) {
  std::string out;
  for (const auto& c : cmd) out += (out.empty() ? "" : " ") + c;
  return out;
}

// Checks run in order and the first gap is the one reported. The caller must have seen that a
// status is present, since an unset one would fail here as a missing id.
base::Status VerifySandboxStatus(const rt::PodSandboxStatus& s) {
  if (s.id().empty()) return base::InvalidArgument("Id is not set");
  if (!s.has_metadata()) return base::InvalidArgument("Metadata is not set");
  const auto& m = s.metadata();
  // One empty part is enough to reject the status; the message quotes the whole metadata to show
  // which.
  if (m.name().empty() || m.namespace_().empty() || m.uid().empty()) {
    return base::InvalidArgument("Name, Namespace or Uid is not in metadata " + Quote(m.ShortDebugString()));
  }
  // A creation time of 0 is what an unset field reads as, so it counts as missing.
  if (s.created_at() == 0) return base::InvalidArgument("CreatedAt is not set");
  return base::OkStatus();
}

// Like the sandbox check, but it also wants the image and its reference, and of the metadata only
// the name.
base::Status VerifyContainerStatus(const rt::ContainerStatus& s) {
  if (s.id().empty()) return base::InvalidArgument("Id is not set");
  if (!s.has_metadata()) return base::InvalidArgument("Metadata is not set");
  if (s.metadata().name().empty()) {
    return base::InvalidArgument("Name is not in metadata " + Quote(s.metadata().ShortDebugString()));
  }
  if (s.created_at() == 0) return base::InvalidArgument("CreatedAt is not set");
  // image() is a message and image().image() the text in it; both have to be there.
  if (!s.has_image() || s.image().image().empty()) return base::InvalidArgument("Image is not set");
  if (s.image_ref().empty()) return base::InvalidArgument("ImageRef is not set");
  return base::OkStatus();
}

// The request time-out plus the grace; the time-out alone when the sum is
// not positive, so that a grace far below zero never leaves the call without
// a deadline. The grace is bounded first: its nanoseconds must not overflow.
Duration StopDeadline(Duration timeout, int64_t grace_seconds) {
  // With a time-out of 120 s, a grace of 30 gives 150 s and one of -60 gives 60 s; -300 would give
  // -180 s, so the time-out of 120 s is used.
  constexpr int64_t kMaxGrace = base::clock::kLongestSeconds;
  Duration d = timeout + std::chrono::seconds(std::clamp(grace_seconds, -kMaxGrace, kMaxGrace));
  return d > Duration::zero() ? d : timeout;
}

class RemoteRuntimeService final : public apis::cri::RuntimeService {
 public:
  // A time-out that is not positive is replaced here, once, so the methods can take timeout_ as
  // positive.
  RemoteRuntimeService(std::shared_ptr<grpc::Channel> ch, Duration timeout)
      : timeout_(RequestTimeoutOf(timeout)), client_(rt::RuntimeService::NewStub(ch)) {}

  base::Result<rt::VersionResponse> Version(const std::string& api_version) override {
    CallContext ctx(timeout_);
    rt::VersionRequest req;
    req.set_version(api_version);
    rt::VersionResponse resp;
    if (auto s = client_->Version(ctx.get(), req, &resp); !s.ok()) {
      auto err = FromGrpc(s);
      base::LogError("Version from runtime service failed: {}", err.message());
      return err;
    }
    // All four fields must be set; the error quotes the answer to show which is missing. It is
    // returned but not logged.
    if (resp.version().empty() || resp.runtime_name().empty() || resp.runtime_version().empty() ||
        resp.runtime_api_version().empty()) {
      return base::InvalidArgument("not all fields are set in VersionResponse (" + Quote(resp.ShortDebugString()) + ")");
    }
    return resp;
  }

  base::Result<std::string> RunPodSandbox(const rt::PodSandboxConfig& config) override {
    // Twice the request time-out: with the 2 min default, 4 min.
    CallContext ctx(2 * timeout_);
    rt::RunPodSandboxRequest req;
    *req.mutable_config() = config;
    rt::RunPodSandboxResponse resp;
    if (auto s = client_->RunPodSandbox(ctx.get(), req, &resp); !s.ok()) {
      auto err = FromGrpc(s);
      base::LogError("RunPodSandbox from runtime service failed: {}", err.message());
      return err;
    }
    // Stop, status and removal all name the sandbox by this id, so an OK answer without it is
    // turned into an error.
    if (resp.pod_sandbox_id().empty()) {
      std::string msg = "PodSandboxId is not set for sandbox " + Quote(config.metadata().ShortDebugString());
      base::LogError("RunPodSandbox failed: {}", msg);
      return base::InvalidArgument(msg);
    }
    return resp.pod_sandbox_id();
  }

  base::Status StopPodSandbox(const std::string& id) override {
    rt::StopPodSandboxRequest req;
    req.set_pod_sandbox_id(id);
    rt::StopPodSandboxResponse resp;
    return Unary(&rt::RuntimeService::Stub::StopPodSandbox, req, &resp, timeout_,
                 fmt::format("StopPodSandbox {} from runtime service failed", Quote(id)));
  }

  base::Status RemovePodSandbox(const std::string& id) override {
    rt::RemovePodSandboxRequest req;
    req.set_pod_sandbox_id(id);
    rt::RemovePodSandboxResponse resp;
    return Unary(&rt::RuntimeService::Stub::RemovePodSandbox, req, &resp, timeout_,
                 fmt::format("RemovePodSandbox {} from runtime service failed", Quote(id)));
  }

  base::Result<std::shared_ptr<rt::PodSandboxStatus>> PodSandboxStatus(const std::string& id) override {
    CallContext ctx(timeout_);
    rt::PodSandboxStatusRequest req;
    req.set_pod_sandbox_id(id);
    rt::PodSandboxStatusResponse resp;
    if (auto s = client_->PodSandboxStatus(ctx.get(), req, &resp); !s.ok()) return FromGrpc(s);
    // A missing status is no error: the result is OK with a null pointer, which callers have to
    // test before use. It must be handled before the check, which would reject it for its empty
    // id.
    if (!resp.has_status()) return std::shared_ptr<rt::PodSandboxStatus>();
    UNICORV_RETURN_IF_ERROR(VerifySandboxStatus(resp.status()));
    return std::make_shared<rt::PodSandboxStatus>(std::move(*resp.mutable_status()));
  }

  base::Result<std::vector<rt::PodSandbox>> ListPodSandbox(const rt::PodSandboxFilter* filter) override {
    rt::ListPodSandboxRequest req;
    // A null filter leaves the field unset, and the failure text then shows it as empty.
    if (filter) *req.mutable_filter() = *filter;
    rt::ListPodSandboxResponse resp;
    UNICORV_RETURN_IF_ERROR(Unary(&rt::RuntimeService::Stub::ListPodSandbox, req, &resp, timeout_,
                                  fmt::format("ListPodSandbox with filter {} from runtime service failed",
                                              Quote(req.filter().ShortDebugString()))));
    return std::vector<rt::PodSandbox>(resp.items().begin(), resp.items().end());
  }

  base::Result<std::string> CreateContainer(const std::string& sandbox_id, const rt::ContainerConfig& config,
                                            const rt::PodSandboxConfig& sandbox_config) override {
    rt::CreateContainerRequest req;
    req.set_pod_sandbox_id(sandbox_id);
    *req.mutable_config() = config;
    *req.mutable_sandbox_config() = sandbox_config;
    rt::CreateContainerResponse resp;
    UNICORV_RETURN_IF_ERROR(Unary(&rt::RuntimeService::Stub::CreateContainer, req, &resp, timeout_,
                                  fmt::format("CreateContainer in sandbox {} from runtime service failed",
                                              Quote(sandbox_id))));
    // Logged here because Unary logs only failed calls, and this call succeeded with an unusable
    // answer.
    if (resp.container_id().empty()) {
      std::string msg = "ContainerId is not set for container " + Quote(config.metadata().ShortDebugString());
      base::LogError("CreateContainer failed: {}", msg);
      return base::InvalidArgument(msg);
    }
    return resp.container_id();
  }

  base::Status StartContainer(const std::string& id) override {
    rt::StartContainerRequest req;
    req.set_container_id(id);
    rt::StartContainerResponse resp;
    return Unary(&rt::RuntimeService::Stub::StartContainer, req, &resp, timeout_,
                 fmt::format("StartContainer {} from runtime service failed", Quote(id)));
  }

  base::Status StopContainer(const std::string& id, int64_t timeout) override {
    rt::StopContainerRequest req;
    req.set_container_id(id);
    req.set_timeout(timeout);
    rt::StopContainerResponse resp;
    // The grace goes to the runtime as given. For a positive grace the deadline on this side is
    // longer by the same amount, so the call is not cut off while the container is still being
    // given time to stop.
    return Unary(&rt::RuntimeService::Stub::StopContainer, req, &resp, StopDeadline(timeout_, timeout),
                 fmt::format("StopContainer {} from runtime service failed", Quote(id)));
  }

  base::Status RemoveContainer(const std::string& id) override {
    rt::RemoveContainerRequest req;
    req.set_container_id(id);
    rt::RemoveContainerResponse resp;
    return Unary(&rt::RuntimeService::Stub::RemoveContainer, req, &resp, timeout_,
                 fmt::format("RemoveContainer {} from runtime service failed", Quote(id)));
  }

  base::Result<std::vector<rt::Container>> ListContainers(const rt::ContainerFilter* filter) override {
    rt::ListContainersRequest req;
    if (filter) *req.mutable_filter() = *filter;
    rt::ListContainersResponse resp;
    UNICORV_RETURN_IF_ERROR(Unary(&rt::RuntimeService::Stub::ListContainers, req, &resp, timeout_,
                                  fmt::format("ListContainers with filter {} from runtime service failed",
                                              Quote(req.filter().ShortDebugString()))));
    return std::vector<rt::Container>(resp.containers().begin(), resp.containers().end());
  }

  base::Result<std::shared_ptr<rt::ContainerStatus>> ContainerStatus(const std::string& id) override {
    rt::ContainerStatusRequest req;
    req.set_container_id(id);
    rt::ContainerStatusResponse resp;
    UNICORV_RETURN_IF_ERROR(Unary(&rt::RuntimeService::Stub::ContainerStatus, req, &resp, timeout_,
                                  fmt::format("ContainerStatus {} from runtime service failed", Quote(id))));
    if (!resp.has_status()) return std::shared_ptr<rt::ContainerStatus>();
    if (auto s = VerifyContainerStatus(resp.status()); !s.ok()) {
      base::LogError("ContainerStatus of {} failed: {}", Quote(id), s.message());
      return s;
    }
    return std::make_shared<rt::ContainerStatus>(std::move(*resp.mutable_status()));
  }

  apis::cri::ExecSyncResult ExecSync(const std::string& id, const std::vector<std::string>& cmd,
                                     Duration timeout) override {
    CallContext ctx(timeout);  // 0: no deadline
    rt::ExecSyncRequest req;
    req.set_container_id(id);
    for (const auto& c : cmd) req.add_cmd(c);
    // Whole seconds, cut towards zero: 1500 ms goes out as 1, while the deadline above keeps the
    // full 1500 ms.
    req.set_timeout(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    rt::ExecSyncResponse resp;
    apis::cri::ExecSyncResult out;
    if (auto s = client_->ExecSync(ctx.get(), req, &resp); !s.ok()) {
      auto err = FromGrpc(s);
      base::LogError("ExecSync {} '{}' from runtime service failed: {}", id, Join(cmd), err.message());
      // The call itself failed, so there is no exit code and the output is left unset. The prober
      // retries on this kind of error, unlike on an exit error.
      out.Err = pkg::util::exec::RunError::Of(err);
      return out;
    }
    out.Stdout = resp.stdout();
    out.Stderr = resp.stderr();
    // Output is already stored, so a command that exits with, say, 1 returns its text along with
    // an error that carries the code.
    if (resp.exit_code() != 0) {
      auto e = std::make_shared<pkg::util::exec::CodeExitError>(
          base::UnknownError(fmt::format("command '{}' exited with {}: {}", Join(cmd), resp.exit_code(), resp.stderr())),
          resp.exit_code());
      out.Err = pkg::util::exec::RunError::Exit(e);
    }
    return out;
  }

  base::Result<rt::ExecResponse> Exec(const rt::ExecRequest& req) override {
    rt::ExecResponse resp;
    // The inner braces build a vector from the iterator pair, as Join takes a vector and cmd() is
    // a protobuf list.
    UNICORV_RETURN_IF_ERROR(Unary(&rt::RuntimeService::Stub::Exec, req, &resp, timeout_,
                                  fmt::format("Exec {} '{}' from runtime service failed", req.container_id(),
                                              Join({req.cmd().begin(), req.cmd().end()}))));
    return CheckURL(resp, "Exec");
  }

  base::Result<rt::AttachResponse> Attach(const rt::AttachRequest& req) override {
    rt::AttachResponse resp;
    UNICORV_RETURN_IF_ERROR(Unary(&rt::RuntimeService::Stub::Attach, req, &resp, timeout_,
                                  fmt::format("Attach {} from runtime service failed", req.container_id())));
    return CheckURL(resp, "Attach");
  }

  base::Result<rt::PortForwardResponse> PortForward(const rt::PortForwardRequest& req) override {
    rt::PortForwardResponse resp;
    UNICORV_RETURN_IF_ERROR(Unary(&rt::RuntimeService::Stub::PortForward, req, &resp, timeout_,
                                  fmt::format("PortForward {} from runtime service failed", req.pod_sandbox_id())));
    return CheckURL(resp, "PortForward");
  }

  base::Result<rt::ContainerStats> ContainerStats(const rt::ContainerStatsRequest&) override {
    return base::Unimplemented("Not implemented");
  }
  base::Result<std::vector<rt::ContainerStats>> ListContainerStats(const rt::ListContainerStatsRequest&) override {
    return base::Unimplemented("Not implemented");
  }

  base::Status UpdateRuntimeConfig(const rt::RuntimeConfig& config) override {
    CallContext ctx(timeout_);
    rt::UpdateRuntimeConfigRequest req;
    *req.mutable_runtime_config() = config;
    rt::UpdateRuntimeConfigResponse resp;
    if (auto s = client_->UpdateRuntimeConfig(ctx.get(), req, &resp); !s.ok()) return FromGrpc(s);
    return base::OkStatus();
  }

  base::Result<std::shared_ptr<rt::RuntimeStatus>> Status() override {
    rt::StatusRequest req;
    rt::StatusResponse resp;
    UNICORV_RETURN_IF_ERROR(
        Unary(&rt::RuntimeService::Stub::Status, req, &resp, timeout_, "Status from runtime service failed"));
    // The conditions are counted, not looked up by name: a status with fewer than two is refused,
    // as is a missing one.
    if (!resp.has_status() || resp.status().conditions_size() < 2) {
      std::string msg = "RuntimeReady or NetworkReady condition are not set";
      base::LogError("Status failed: {}", msg);
      return base::InvalidArgument(msg);
    }
    return std::make_shared<rt::RuntimeStatus>(std::move(*resp.mutable_status()));
  }

 private:
  // Shared by Exec, Attach and PortForward, whose answers carry a URL for the caller to stream
  // from. An empty URL is an error, logged under the method's name; otherwise the response passes
  // through unchanged.
  template <typename Resp>
  static base::Result<Resp> CheckURL(Resp resp, const char* what) {
    if (resp.url().empty()) {
      base::LogError("{} failed: URL is not set", what);
      return base::InvalidArgument("URL is not set");
    }
    return resp;
  }

  // `m` is a pointer to a stub method, and the request and response types are deduced from the
  // arguments, so one body serves calls of different types. `resp` belongs to the caller and is to
  // be read only when the status is OK. `log` is built by the caller before the call, on success
  // too, and is printed only on failure.
  template <typename Method, typename Req, typename Resp>
  base::Status Unary(Method m, const Req& req, Resp* resp, Duration deadline, const std::string& log) {
    CallContext ctx(deadline);
    grpc::Status s = (client_.get()->*m)(ctx.get(), req, resp);
    if (s.ok()) return base::OkStatus();
    auto err = FromGrpc(s);
    base::LogError("{}: {}", log, err.message());
    return err;
  }

  // Both members are set in the constructor and not changed after, so calls from several threads
  // need no lock here; gRPC stubs may be shared between threads.
  const Duration timeout_;
  std::unique_ptr<rt::RuntimeService::Stub> client_;
};

}  // namespace

base::Result<std::unique_ptr<apis::cri::RuntimeService>> NewRemoteRuntimeService(const std::string& endpoint,
                                                                                 Duration timeout) {
  base::LogInfo("Connecting to runtime service {}", endpoint);
  // An endpoint that cannot be resolved returns its error here, before anything is dialled.
  UNICORV_ASSIGN_OR_RETURN(auto path, util::GetAddressAndDialer(endpoint));
  auto ch = Dial(path);
  return std::unique_ptr<apis::cri::RuntimeService>(std::make_unique<RemoteRuntimeService>(ch, timeout));
}

}  // namespace unicorv::pkg::corvlet::remote
