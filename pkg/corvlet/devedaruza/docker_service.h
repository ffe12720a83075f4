// The container runtime interface served over the container engine. The
// service composes its stages, each with its own header: the engine's
// settings (engine_settings.h), the sandboxes (sandbox_service.h), the
// containers (container_service.h), the images (image_service.h), the
// streaming side (streaming_service.h) and the containers of the older
// naming (legacy_containers.h). Every operation takes the caller's context,
// which bounds its engine calls.
//
// Thread safety: operations run concurrently from the gRPC server's
// threads; each stage says what it shares.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/status.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.pb.h"
#include "pkg/corvlet/devedaruza/checkpoint.h"
#include "pkg/corvlet/devedaruza/container_manager.h"
#include "pkg/corvlet/devedaruza/container_service.h"
#include "pkg/corvlet/devedaruza/engine_settings.h"
#include "pkg/corvlet/devedaruza/helpers.h"
#include "pkg/corvlet/devedaruza/image_service.h"
#include "pkg/corvlet/devedaruza/legacy_containers.h"
#include "pkg/corvlet/devedaruza/network.h"
#include "pkg/corvlet/devedaruza/sandbox_service.h"
#include "pkg/corvlet/devedaruza/semver.h"
#include "pkg/corvlet/devedaruza/service_options.h"
#include "pkg/corvlet/devedaruza/streaming_service.h"
#include "pkg/corvlet/devedaruza/libdocker/client.h"
#include "pkg/corvlet/server/remotecommand/remotecommand.h"
#include "pkg/corvlet/server/streaming/server.h"

namespace unicorv::pkg::corvlet::devedaruza {

// A sandbox's host-port mapping, as the network plug-ins read it.
using HostPortMapping = network::PortMapping;

// What a container's logs are read from: since (seconds or a time, the time
// winning), time stamps, follow, the last lines.
struct LogOptions {
  std::optional<int64_t> SinceSeconds;
  std::optional<int64_t> SinceTimeUnix;
  bool Timestamps = false;
  bool Follow = false;
  std::optional<int64_t> TailLines;
};

// A checkpoint's protocol ("tcp", "udp") as the cluster API names it; any
// other is taken as TCP with a warning.
std::string ToAPIProtocol(const std::string& protocol);

// Whether the engine's logging driver writes the files the node agent
// reads ("json-file").
base::Result<bool> IsCRISupportedLogDriver(libdocker::Interface& client, const libdocker::CallContext& ctx);
// A container's logs read from the engine, for engines whose driver the
// node agent cannot read.
base::Status GetContainerLogs(libdocker::Interface& client, const libdocker::CallContext& ctx,
                              const std::string& container_id, const LogOptions& opts, libdocker::ByteSink* out,
                              libdocker::ByteSink* err);

class DockerService {
 public:
  // Checks the engine's version (at least API 1.22) and its cgroup driver
  // against the node agent's.
  static base::Result<std::unique_ptr<DockerService>> New(std::shared_ptr<libdocker::Interface> client,
                                                          DockerServiceOptions opts);
  ~DockerService();

  // Starts the legacy clean-up check and the engine processes' check.
  base::Status Start();

  base::Result<rt::VersionResponse> Version(const Ctx& ctx);
  rt::RuntimeStatus Status(const Ctx& ctx);
  void UpdateRuntimeConfig(const rt::RuntimeConfig* config);
  // What the pods' network plug-in does itself (traffic shaping).
  std::set<int> NetworkCapabilities() const { return network_->Capabilities(); }

  // Sandboxes.
  base::Result<std::string> RunPodSandbox(const Ctx& ctx, const rt::PodSandboxConfig* config) {
    return sandboxes_->RunPodSandbox(ctx, config);
  }
  base::Status StopPodSandbox(const Ctx& ctx, const std::string& id) { return sandboxes_->StopPodSandbox(ctx, id); }
  base::Status RemovePodSandbox(const Ctx& ctx, const std::string& id) { return sandboxes_->RemovePodSandbox(ctx, id); }
  base::Result<rt::PodSandboxStatus> PodSandboxStatus(const Ctx& ctx, const std::string& id) {
    return sandboxes_->PodSandboxStatus(ctx, id);
  }
  base::Result<std::vector<rt::PodSandbox>> ListPodSandbox(const Ctx& ctx, const rt::PodSandboxFilter* filter) {
    return sandboxes_->ListPodSandbox(ctx, filter);
  }

  // Containers.
  base::Result<std::vector<rt::Container>> ListContainers(const Ctx& ctx, const rt::ContainerFilter* filter) {
    return containers_->ListContainers(ctx, filter);
  }
  base::Result<std::string> CreateContainer(const Ctx& ctx, const std::string& sandbox_id,
                                            const rt::ContainerConfig* config, const rt::PodSandboxConfig* sandbox) {
    return containers_->CreateContainer(ctx, sandbox_id, config, sandbox);
  }
  base::Status StartContainer(const Ctx& ctx, const std::string& id) { return containers_->StartContainer(ctx, id); }
  base::Status StopContainer(const Ctx& ctx, const std::string& id, int64_t timeout) {
    return containers_->StopContainer(ctx, id, timeout);
  }
  base::Status RemoveContainer(const Ctx& ctx, const std::string& id) { return containers_->RemoveContainer(ctx, id); }
  base::Result<rt::ContainerStatus> ContainerStatus(const Ctx& ctx, const std::string& id) {
    return containers_->ContainerStatus(ctx, id);
  }

  // Images.
  base::Result<std::vector<rt::Image>> ListImages(const Ctx& ctx, const rt::ImageFilter* filter) {
    return images_->ListImages(ctx, filter);
  }
  base::Result<std::optional<rt::Image>> ImageStatus(const Ctx& ctx, const rt::ImageSpec& spec) {
    return images_->ImageStatus(ctx, spec);
  }
  base::Result<std::string> PullImage(const Ctx& ctx, const rt::ImageSpec& spec, const rt::AuthConfig* auth) {
    return images_->PullImage(ctx, spec, auth);
  }
  base::Status RemoveImage(const Ctx& ctx, const rt::ImageSpec& spec) { return images_->RemoveImage(ctx, spec); }

  // Commands, attach and port forwarding: see streaming_service.h.
  base::Status ExecSync(const Ctx& ctx, const std::string& id, const std::vector<std::string>& cmd,
                        std::chrono::seconds timeout, std::string* out, std::string* err, int* exit_code) {
    return streams_->ExecSync(ctx, id, cmd, timeout, out, err, exit_code);
  }
  base::Result<rt::ExecResponse> Exec(const Ctx& ctx, const rt::ExecRequest& req) { return streams_->Exec(ctx, req); }
  base::Result<rt::AttachResponse> Attach(const Ctx& ctx, const rt::AttachRequest& req) {
    return streams_->Attach(ctx, req);
  }
  base::Result<rt::PortForwardResponse> PortForward(const Ctx& ctx, const rt::PortForwardRequest& req) {
    return streams_->PortForward(ctx, req);
  }
  base::Status StreamExec(const Ctx& ctx, const std::string& id, const std::vector<std::string>& cmd,
                          libdocker::ByteSource* in, libdocker::ByteSink* out, libdocker::ByteSink* err, bool tty,
                          int* exit_code, server::remotecommand::SizeQueue* resize = nullptr) {
    return streams_->StreamExec(ctx, id, cmd, in, out, err, tty, exit_code, resize);
  }
  base::Status StreamAttach(const Ctx& ctx, const std::string& id, libdocker::ByteSource* in,
                            libdocker::ByteSink* out, libdocker::ByteSink* err, bool tty,
                            server::remotecommand::SizeQueue* resize = nullptr) {
    return streams_->StreamAttach(ctx, id, in, out, err, tty, resize);
  }
  base::Status StreamPortForward(const Ctx& ctx, const std::string& sandbox_id, int32_t port,
                                 libdocker::ByteSource* in, libdocker::ByteSink* out) {
    return streams_->StreamPortForward(ctx, sandbox_id, port, in, out);
  }
  base::Result<int> DialPortForward(const Ctx& ctx, const std::string& sandbox_id, int32_t port) {
    return streams_->DialPortForward(ctx, sandbox_id, port);
  }
  // The node agent's "/cri/" path: the streaming server's URLs (404
  // without a streaming server).
  void ServeHTTP(base::http::ServerRequest& req, base::http::ResponseWriter& w, std::shared_ptr<void> hold = nullptr) {
    streams_->ServeHTTP(req, w, std::move(hold));
  }

  // For the network plug-ins.
  base::Result<std::string> GetNetNS(const Ctx& ctx, const std::string& sandbox_id);
  // From the checkpoint; none for a sandbox without one.
  base::Result<std::vector<HostPortMapping>> GetPodPortMappings(const std::string& sandbox_id);
  std::string GenerateExpectedCgroupParent(const std::string& cgroup_parent) const {
    return engine_->GenerateExpectedCgroupParent(cgroup_parent);
  }
  base::Result<SemVer> GetDockerAPIVersion(const Ctx& ctx) { return engine_->GetDockerAPIVersion(ctx); }
  bool LegacyCleanupDone() const { return legacy_->Done(); }
  CheckpointHandler& checkpoints() { return *checkpoints_; }

 private:
  DockerService() = default;

  // The plug-in chosen by the options, behind the manager.
  base::Status InitNetwork();

  std::shared_ptr<libdocker::Interface> client_;      // instrumented
  std::shared_ptr<libdocker::Interface> raw_client_;  // for streaming
  DockerServiceOptions opts_;
  std::unique_ptr<EngineSettings> engine_;
  std::unique_ptr<CheckpointHandler> checkpoints_;
  std::unique_ptr<ShimNetworkHost> network_host_;  // the plug-in's; outlives it
  std::unique_ptr<PluginManager> network_;

  // The stages, over the pieces above.
  std::unique_ptr<LegacyContainers> legacy_;
  std::unique_ptr<ImageService> images_;
  std::unique_ptr<ContainerService> containers_;
  std::unique_ptr<SandboxService> sandboxes_;
  std::unique_ptr<StreamingService> streams_;
  std::unique_ptr<ContainerManager> container_manager_;
};

}  // namespace unicorv::pkg::corvlet::devedaruza
