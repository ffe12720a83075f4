// In-memory runtime and image services for tests of the node agent's
// runtime side: sandboxes, containers and images kept in maps with the
// interface's state rules, every call recorded by name, and an error that a
// test can inject per call name.
//
// Thread safety: every operation holds one lock.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "pkg/corvlet/apis/cri/services.h"

namespace unicorv::pkg::corvlet::apis::cri::testing {

class FakeRuntimeService final : public RuntimeService {
 public:
  FakeRuntimeService();

  base::Result<rt::VersionResponse> Version(const std::string& api_version) override;
  base::Result<std::string> RunPodSandbox(const rt::PodSandboxConfig& config) override;
  base::Status StopPodSandbox(const std::string& id) override;
  base::Status RemovePodSandbox(const std::string& id) override;
  base::Result<std::shared_ptr<rt::PodSandboxStatus>> PodSandboxStatus(const std::string& id) override;
  base::Result<std::vector<rt::PodSandbox>> ListPodSandbox(const rt::PodSandboxFilter* filter) override;
  base::Result<std::string> CreateContainer(const std::string& sandbox_id, const rt::ContainerConfig& config,
                                            const rt::PodSandboxConfig& sandbox_config) override;
  base::Status StartContainer(const std::string& id) override;
  base::Status StopContainer(const std::string& id, int64_t timeout) override;
  base::Status RemoveContainer(const std::string& id) override;
  base::Result<std::vector<rt::Container>> ListContainers(const rt::ContainerFilter* filter) override;
  base::Result<std::shared_ptr<rt::ContainerStatus>> ContainerStatus(const std::string& id) override;
  ExecSyncResult ExecSync(const std::string& id, const std::vector<std::string>& cmd,
                          std::chrono::nanoseconds timeout) override;
  base::Result<rt::ExecResponse> Exec(const rt::ExecRequest& req) override;
  base::Result<rt::AttachResponse> Attach(const rt::AttachRequest& req) override;
  base::Result<rt::PortForwardResponse> PortForward(const rt::PortForwardRequest& req) override;
  base::Result<rt::ContainerStats> ContainerStats(const rt::ContainerStatsRequest& req) override;
  base::Result<std::vector<rt::ContainerStats>> ListContainerStats(const rt::ListContainerStatsRequest& req) override;
  base::Status UpdateRuntimeConfig(const rt::RuntimeConfig& config) override;
  base::Result<std::shared_ptr<rt::RuntimeStatus>> Status() override;

  // Test controls.
  void InjectError(const std::string& call, base::Status err);  // OK clears
  std::vector<std::string> Calls();
  void ClearCalls();
  // Sets a container's state as the runtime would see it (exit code, finish
  // time and the runtime's reason for an exited container).
  void SetContainerExited(const std::string& id, int exit_code, int64_t finished_at_ns,
                          const std::string& reason = "");
  void SetSandboxState(const std::string& id, rt::PodSandboxState state);
  // Adds records directly (for listings of state made "earlier").
  void AddSandbox(const rt::PodSandboxStatus& s);
  void AddContainer(const std::string& sandbox_id, const rt::ContainerStatus& s);
  std::vector<std::string> StoppedContainers();
  std::map<std::string, rt::ContainerConfig> CreatedConfigs();
  std::string LastPodCIDR();
  // The last Attach request as the runtime received it.
  rt::AttachRequest LastAttach();
  // The time limit the last ExecSync was given.
  std::chrono::nanoseconds LastExecTimeout();
  // Answer of ExecSync (output and exit code).
  void SetExecResult(std::string out, std::string err, int exit_code);
  void SetVersion(const std::string& version);
  // The time source for created_at/started_at (nanoseconds); each call +1.
  int64_t Now() REQUIRES(mu_);

 private:
  base::Status Record(const std::string& call) REQUIRES(mu_);

  base::Mutex mu_;
  int64_t clock_ GUARDED_BY(mu_) = 1'000'000'000;
  int next_id_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  std::map<std::string, base::Status> errors_ GUARDED_BY(mu_);
  std::map<std::string, rt::PodSandboxStatus> sandboxes_ GUARDED_BY(mu_);
  struct Ctr {
    std::string sandbox_id;
    rt::ContainerStatus status;
  };
  std::map<std::string, Ctr> containers_ GUARDED_BY(mu_);
  std::map<std::string, rt::ContainerConfig> configs_ GUARDED_BY(mu_);
  std::vector<std::string> stopped_ GUARDED_BY(mu_);
  std::string pod_cidr_ GUARDED_BY(mu_);
  rt::AttachRequest last_attach_ GUARDED_BY(mu_);
  std::chrono::nanoseconds last_exec_timeout_ GUARDED_BY(mu_){};
  std::string exec_out_ GUARDED_BY(mu_), exec_err_ GUARDED_BY(mu_);
  int exec_code_ GUARDED_BY(mu_) = 0;
  std::string version_ GUARDED_BY(mu_) = "0.1.0";
};

class FakeImageService final : public ImageManagerService {
 public:
  base::Result<std::vector<rt::Image>> ListImages(const rt::ImageFilter* filter) override;
  base::Result<std::shared_ptr<rt::Image>> ImageStatus(const rt::ImageSpec& image) override;
  base::Result<std::string> PullImage(const rt::ImageSpec& image, const rt::AuthConfig* auth) override;
  base::Status RemoveImage(const rt::ImageSpec& image) override;
  base::Result<rt::ImageFsInfoResponse> ImageFsInfo(const rt::ImageFsInfoRequest& req) override;

  // An image known under `ref` (tag or digest) and its id.
  void AddImage(const std::string& ref, const std::string& id, uint64_t size, std::vector<std::string> digests = {});
  void InjectError(const std::string& call, base::Status err);
  std::vector<std::string> Calls();
  // The users the pulls were made with ("" for anonymous), in order.
  std::vector<std::string> PullUsers();
  // Pulls that succeed for this user only ("" lets every pull succeed).
  void AcceptOnlyUser(const std::string& user);

 private:
  base::Status Record(const std::string& call) REQUIRES(mu_);

  base::Mutex mu_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  std::map<std::string, base::Status> errors_ GUARDED_BY(mu_);
  std::map<std::string, rt::Image> images_ GUARDED_BY(mu_);  // by id
  std::vector<std::string> pull_users_ GUARDED_BY(mu_);
  std::string accept_user_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::corvlet::apis::cri::testing
