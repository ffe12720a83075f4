#include "pkg/corvlet/apis/cri/testing/grpc_server.h"

#include <grpcpp/grpcpp.h>

#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.grpc.pb.h"

namespace unicorv::pkg::corvlet::apis::cri::testing {
namespace {

grpc::Status ToGrpc(const base::Status& s) {
  if (s.ok()) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::UNKNOWN, s.message());
}

class Runtime final : public rt::RuntimeService::Service {
 public:
  explicit Runtime(RuntimeService* s) : s_(s) {}
  grpc::Status Version(grpc::ServerContext*, const rt::VersionRequest* req, rt::VersionResponse* resp) override {
    auto r = s_->Version(req->version());
    if (r.ok()) *resp = *r;
    return ToGrpc(r.status());
  }
  grpc::Status RunPodSandbox(grpc::ServerContext*, const rt::RunPodSandboxRequest* req,
                             rt::RunPodSandboxResponse* resp) override {
    auto r = s_->RunPodSandbox(req->config());
    if (r.ok()) resp->set_pod_sandbox_id(*r);
    return ToGrpc(r.status());
  }
  grpc::Status StopPodSandbox(grpc::ServerContext*, const rt::StopPodSandboxRequest* req,
                              rt::StopPodSandboxResponse*) override {
    return ToGrpc(s_->StopPodSandbox(req->pod_sandbox_id()));
  }
  grpc::Status RemovePodSandbox(grpc::ServerContext*, const rt::RemovePodSandboxRequest* req,
                                rt::RemovePodSandboxResponse*) override {
    return ToGrpc(s_->RemovePodSandbox(req->pod_sandbox_id()));
  }
  grpc::Status PodSandboxStatus(grpc::ServerContext*, const rt::PodSandboxStatusRequest* req,
                                rt::PodSandboxStatusResponse* resp) override {
    auto r = s_->PodSandboxStatus(req->pod_sandbox_id());
    if (r.ok() && *r) *resp->mutable_status() = **r;
    return ToGrpc(r.status());
  }
  grpc::Status ListPodSandbox(grpc::ServerContext*, const rt::ListPodSandboxRequest* req,
                              rt::ListPodSandboxResponse* resp) override {
    auto r = s_->ListPodSandbox(req->has_filter() ? &req->filter() : nullptr);
    if (r.ok()) {
      for (auto& s : *r) *resp->add_items() = std::move(s);
    }
    return ToGrpc(r.status());
  }
  grpc::Status CreateContainer(grpc::ServerContext*, const rt::CreateContainerRequest* req,
                               rt::CreateContainerResponse* resp) override {
    auto r = s_->CreateContainer(req->pod_sandbox_id(), req->config(), req->sandbox_config());
    if (r.ok()) resp->set_container_id(*r);
    return ToGrpc(r.status());
  }
  grpc::Status StartContainer(grpc::ServerContext*, const rt::StartContainerRequest* req,
                              rt::StartContainerResponse*) override {
    return ToGrpc(s_->StartContainer(req->container_id()));
  }
  grpc::Status StopContainer(grpc::ServerContext*, const rt::StopContainerRequest* req,
                             rt::StopContainerResponse*) override {
    return ToGrpc(s_->StopContainer(req->container_id(), req->timeout()));
  }
  grpc::Status RemoveContainer(grpc::ServerContext*, const rt::RemoveContainerRequest* req,
                               rt::RemoveContainerResponse*) override {
    return ToGrpc(s_->RemoveContainer(req->container_id()));
  }
  grpc::Status ListContainers(grpc::ServerContext*, const rt::ListContainersRequest* req,
                              rt::ListContainersResponse* resp) override {
    auto r = s_->ListContainers(req->has_filter() ? &req->filter() : nullptr);
    if (r.ok()) {
      for (auto& c : *r) *resp->add_containers() = std::move(c);
    }
    return ToGrpc(r.status());
  }
  grpc::Status ContainerStatus(grpc::ServerContext*, const rt::ContainerStatusRequest* req,
                               rt::ContainerStatusResponse* resp) override {
    auto r = s_->ContainerStatus(req->container_id());
    if (r.ok() && *r) *resp->mutable_status() = **r;
    return ToGrpc(r.status());
  }
  grpc::Status ExecSync(grpc::ServerContext*, const rt::ExecSyncRequest* req, rt::ExecSyncResponse* resp) override {
    auto r = s_->ExecSync(req->container_id(), {req->cmd().begin(), req->cmd().end()},
                          std::chrono::seconds(req->timeout()));
    // A command that ran travels as a successful call with its exit code.
    if (!r.Err.ok() && !r.Err.exit) return ToGrpc(r.Err.status);
    resp->set_stdout(r.Stdout);
    resp->set_stderr(r.Stderr);
    resp->set_exit_code(r.Err.exit ? r.Err.exit->ExitStatus() : 0);
    return grpc::Status::OK;
  }
  grpc::Status Exec(grpc::ServerContext*, const rt::ExecRequest* req, rt::ExecResponse* resp) override {
    auto r = s_->Exec(*req);
    if (r.ok()) *resp = *r;
    return ToGrpc(r.status());
  }
  grpc::Status Attach(grpc::ServerContext*, const rt::AttachRequest* req, rt::AttachResponse* resp) override {
    auto r = s_->Attach(*req);
    if (r.ok()) *resp = *r;
    return ToGrpc(r.status());
  }
  grpc::Status PortForward(grpc::ServerContext*, const rt::PortForwardRequest* req,
                           rt::PortForwardResponse* resp) override {
    auto r = s_->PortForward(*req);
    if (r.ok()) *resp = *r;
    return ToGrpc(r.status());
  }
  grpc::Status UpdateRuntimeConfig(grpc::ServerContext*, const rt::UpdateRuntimeConfigRequest* req,
                                   rt::UpdateRuntimeConfigResponse*) override {
    return ToGrpc(s_->UpdateRuntimeConfig(req->runtime_config()));
  }
  grpc::Status Status(grpc::ServerContext*, const rt::StatusRequest*, rt::StatusResponse* resp) override {
    auto r = s_->Status();
    if (r.ok() && *r) *resp->mutable_status() = **r;
    return ToGrpc(r.status());
  }

 private:
  RuntimeService* s_;
};

class Images final : public rt::ImageService::Service {
 public:
  explicit Images(ImageManagerService* s) : s_(s) {}
  grpc::Status ListImages(grpc::ServerContext*, const rt::ListImagesRequest* req,
                          rt::ListImagesResponse* resp) override {
    auto r = s_->ListImages(req->has_filter() ? &req->filter() : nullptr);
    if (r.ok()) {
      for (auto& i : *r) *resp->add_images() = std::move(i);
    }
    return ToGrpc(r.status());
  }
  grpc::Status ImageStatus(grpc::ServerContext*, const rt::ImageStatusRequest* req,
                           rt::ImageStatusResponse* resp) override {
    auto r = s_->ImageStatus(req->image());
    if (r.ok() && *r) *resp->mutable_image() = **r;
    return ToGrpc(r.status());
  }
  grpc::Status PullImage(grpc::ServerContext*, const rt::PullImageRequest* req, rt::PullImageResponse* resp) override {
    auto r = s_->PullImage(req->image(), req->has_auth() ? &req->auth() : nullptr);
    if (r.ok()) resp->set_image_ref(*r);
    return ToGrpc(r.status());
  }
  grpc::Status RemoveImage(grpc::ServerContext*, const rt::RemoveImageRequest* req,
                           rt::RemoveImageResponse*) override {
    return ToGrpc(s_->RemoveImage(req->image()));
  }

 private:
  ImageManagerService* s_;
};

}  // namespace

struct GrpcServer::Services {
  Services(RuntimeService* r, ImageManagerService* i) : runtime(r), images(i) {}
  Runtime runtime;
  Images images;
};

base::Result<std::unique_ptr<GrpcServer>> GrpcServer::Start(const std::string& socket_path, RuntimeService* runtime,
                                                            ImageManagerService* images) {
  std::unique_ptr<GrpcServer> s(new GrpcServer());
  s->services_ = std::make_unique<Services>(runtime, images);
  grpc::ServerBuilder b;
  b.AddListeningPort("unix:" + socket_path, grpc::InsecureServerCredentials());
  b.RegisterService(&s->services_->runtime);
  b.RegisterService(&s->services_->images);
  s->server_ = b.BuildAndStart();
  if (!s->server_) return base::Unavailable("cannot listen on " + socket_path);
  return s;
}

GrpcServer::~GrpcServer() {
  if (server_) server_->Shutdown();
}

}  // namespace unicorv::pkg::corvlet::apis::cri::testing
