// The node agent's contracts for the two halves of the container runtime
// interface, in the interface's own messages: RuntimeService (sandboxes,
// containers, streaming requests, runtime status) and ImageManagerService
// (images). Implemented by the remote clients (pkg/corvlet/remote), the
// runtime manager's instrumented wrappers and the Docker service.
//
// Errors: a failed operation returns a non-OK status whose message is the
// only part callers read. A status, image or response that may be absent is
// returned as a null pointer.
//
// Thread safety: implementations accept concurrent calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.pb.h"
#include "pkg/util/exec/exec.h"

namespace unicorv::pkg::corvlet::apis::cri {

namespace rt = ::runtime;

// What ExecSync gives: the whole output, and OK or the call's error; a
// command that ran and exited non-zero gives an error carrying an ExitError
// with that code ("command '%s' exited with %d: %s").
struct ExecSyncResult {
  std::string Stdout;
  std::string Stderr;
  pkg::util::exec::RunError Err;
};

class RuntimeService {
 public:
  virtual ~RuntimeService() = default;

  virtual base::Result<rt::VersionResponse> Version(const std::string& api_version) = 0;

  // Sandboxes.
  virtual base::Result<std::string> RunPodSandbox(const rt::PodSandboxConfig& config) = 0;
  virtual base::Status StopPodSandbox(const std::string& pod_sandbox_id) = 0;
  virtual base::Status RemovePodSandbox(const std::string& pod_sandbox_id) = 0;
  virtual base::Result<std::shared_ptr<rt::PodSandboxStatus>> PodSandboxStatus(const std::string& pod_sandbox_id) = 0;
  virtual base::Result<std::vector<rt::PodSandbox>> ListPodSandbox(const rt::PodSandboxFilter* filter) = 0;

  // Containers.
  virtual base::Result<std::string> CreateContainer(const std::string& pod_sandbox_id, const rt::ContainerConfig& config,
                                                    const rt::PodSandboxConfig& sandbox_config) = 0;
  virtual base::Status StartContainer(const std::string& container_id) = 0;
  // `timeout`: seconds of grace before the container is killed.
  virtual base::Status StopContainer(const std::string& container_id, int64_t timeout) = 0;
  virtual base::Status RemoveContainer(const std::string& container_id) = 0;
  virtual base::Result<std::vector<rt::Container>> ListContainers(const rt::ContainerFilter* filter) = 0;
  virtual base::Result<std::shared_ptr<rt::ContainerStatus>> ContainerStatus(const std::string& container_id) = 0;

  // Commands and streaming. `timeout` 0: no limit.
  virtual ExecSyncResult ExecSync(const std::string& container_id, const std::vector<std::string>& cmd,
                                  std::chrono::nanoseconds timeout) = 0;
  virtual base::Result<rt::ExecResponse> Exec(const rt::ExecRequest& req) = 0;
  virtual base::Result<rt::AttachResponse> Attach(const rt::AttachRequest& req) = 0;
  virtual base::Result<rt::PortForwardResponse> PortForward(const rt::PortForwardRequest& req) = 0;

  // Statistics (declared; not implemented in this system).
  virtual base::Result<rt::ContainerStats> ContainerStats(const rt::ContainerStatsRequest& req) = 0;
  virtual base::Result<std::vector<rt::ContainerStats>> ListContainerStats(const rt::ListContainerStatsRequest& req) = 0;

  // Runtime configuration and status.
  virtual base::Status UpdateRuntimeConfig(const rt::RuntimeConfig& config) = 0;
  virtual base::Result<std::shared_ptr<rt::RuntimeStatus>> Status() = 0;
};

class ImageManagerService {
 public:
  virtual ~ImageManagerService() = default;

  virtual base::Result<std::vector<rt::Image>> ListImages(const rt::ImageFilter* filter) = 0;
  // Null (and OK) when the runtime does not have the image.
  virtual base::Result<std::shared_ptr<rt::Image>> ImageStatus(const rt::ImageSpec& image) = 0;
  // `auth` null: anonymous. The pulled image's reference.
  virtual base::Result<std::string> PullImage(const rt::ImageSpec& image, const rt::AuthConfig* auth) = 0;
  virtual base::Status RemoveImage(const rt::ImageSpec& image) = 0;
  virtual base::Result<rt::ImageFsInfoResponse> ImageFsInfo(const rt::ImageFsInfoRequest& req) = 0;
};

}  // namespace unicorv::pkg::corvlet::apis::cri
