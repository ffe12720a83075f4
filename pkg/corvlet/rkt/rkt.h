// The app-container back end ("rkt"): the node agent's second container
// runtime. Every pod runs as one app-container pod that the runtime's
// program prepares ("prepare") and a transient service of the service
// manager runs ("run-prepared"); the pods, images and logs are read back
// through the runtime's API service; the service's unit file is the only
// lasting record of which cluster pod and network namespace an
// app-container pod belongs to.
//
// The runtime composes its stages, each with its own header, over the
// shared core (core.h): the unit files (unit_files.h), the pod network
// (pod_network.h), the pod listing (pod_lister.h), the images
// (image_store.h), commands and port forwarding (container_streams.h), the
// pod manifest (manifest_builder.h), stopping pods and their hooks
// (pod_lifecycle.h), starting pods (pod_launcher.h), garbage collection
// (garbage_collector.h) and the logs (log_reader.h). The settings and the
// outside parties' interfaces are in common.h.
//
// Thread safety: after New the runtime is read-only except its versions,
// which have their own lock; every operation may be called from any thread.
// No operation ends the process: every failure is returned.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "pkg/corvlet/rkt/common.h"
#include "pkg/corvlet/rkt/container_streams.h"
#include "pkg/corvlet/rkt/core.h"
#include "pkg/corvlet/rkt/garbage_collector.h"
#include "pkg/corvlet/rkt/image_store.h"
#include "pkg/corvlet/rkt/log_reader.h"
#include "pkg/corvlet/rkt/manifest_builder.h"
#include "pkg/corvlet/rkt/pod_launcher.h"
#include "pkg/corvlet/rkt/pod_lifecycle.h"
#include "pkg/corvlet/rkt/pod_lister.h"
#include "pkg/corvlet/rkt/pod_network.h"
#include "pkg/corvlet/rkt/unit_files.h"

namespace unicorv::pkg::corvlet::rkt {

class Runtime final : public container::Runtime,
                      public container::DirectStreamingRuntime,
                      public container::ExecExitReporter,
                      public lifecycle::PodStatusProvider {
 public:
  // Completes the configuration from the API service and reads the
  // versions; no minimum is compared here (Status does).
  static base::Result<std::unique_ptr<Runtime>> New(Options o, std::shared_ptr<Systemd> systemd,
                                                    std::shared_ptr<APIService> apisvc);
  ~Runtime() override;

  // container::Runtime
  std::string Type() const override { return kRktType; }
  base::Result<container::VersionPtr> Version() override;
  base::Result<container::VersionPtr> APIVersion() override;
  base::Result<container::RuntimeStatus> Status() override;
  base::Result<std::vector<container::PodPtr>> GetPods(bool all) override { return pods_->GetPods(all); }
  container::PodSyncResult SyncPod(const v1::Pod& pod, const v1::PodStatus& api_status,
                                   const container::PodStatus& status, const std::vector<v1::Secret>& pull_secrets,
                                   client::util::flowcontrol::Backoff& backoff) override {
    return launcher_->SyncPod(pod, api_status, status, pull_secrets, backoff);
  }
  base::Status KillPod(const v1::Pod* pod, const container::Pod& running_pod,
                       std::optional<int64_t> grace_period_override) override {
    return life_->KillPod(pod, running_pod, grace_period_override);
  }
  base::Result<container::PodStatusPtr> GetPodStatus(const std::string& uid, const std::string& name,
                                                     const std::string& ns) override {
    return pods_->GetPodStatus(uid, name, ns);
  }
  base::Result<std::string> GetNetNS(const container::ContainerID& id) override;
  base::Status GarbageCollect(const container::ContainerGCPolicy& policy, bool all_sources_ready,
                              bool evict_non_deleted) override {
    return gc_->GarbageCollect(policy, all_sources_ready, evict_non_deleted);
  }
  base::Status GetContainerLogs(const v1::Pod& pod, const container::ContainerID& id,
                                const v1::PodLogOptions& options, machinery::util::framer::Writer& stdout_w,
                                machinery::util::framer::Writer& stderr_w) override {
    return logs_->GetContainerLogs(pod, id, options, stdout_w, stderr_w);
  }
  base::Status DeleteContainer(const container::ContainerID& id) override;
  base::Result<container::ContainerID> GetPodContainerID(const container::Pod& pod) override;
  base::Status UpdatePodCIDR(const std::string& cidr) override;
  // container::ImageService
  base::Result<std::string> PullImage(const container::ImageSpec& image,
                                      const std::vector<v1::Secret>& pull_secrets) override {
    return images_->PullImage(image, pull_secrets);
  }
  base::Result<std::string> GetImageRef(const container::ImageSpec& image) override {
    return images_->GetImageRef(image);
  }
  base::Result<std::vector<container::Image>> ListImages() override { return images_->ListImages(); }
  base::Status RemoveImage(const container::ImageSpec& image) override { return images_->RemoveImage(image); }
  base::Result<container::ImageStats> ImageStats() override { return images_->ImageStats(); }
  // container::DirectStreamingRuntime
  base::Status AttachContainer(const container::ContainerID& id, machinery::util::framer::Reader* in,
                               container::WriteCloser* out, container::WriteCloser* err, bool tty,
                               container::TerminalSizeQueue* resize) override {
    return streams_->AttachContainer(id, in, out, err, tty, resize);
  }
  base::Status ExecInContainer(const container::ContainerID& id, const std::vector<std::string>& cmd,
                               machinery::util::framer::Reader* in, container::WriteCloser* out,
                               container::WriteCloser* err, bool tty, container::TerminalSizeQueue* resize,
                               container::Duration timeout) override {
    return streams_->ExecInContainer(id, cmd, in, out, err, tty, resize, timeout);
  }
  // container::ExecExitReporter
  base::Status ExecInContainerWithExit(const container::ContainerID& id, const std::vector<std::string>& cmd,
                                       machinery::util::framer::Reader* in, container::WriteCloser* out,
                                       container::WriteCloser* err, bool tty, container::TerminalSizeQueue* resize,
                                       container::Duration timeout, std::optional<int>* exit_code) override {
    return streams_->ExecInContainerWithExit(id, cmd, in, out, err, tty, resize, timeout, exit_code);
  }
  base::Status PortForward(const container::Pod& pod, int32_t port, container::ReadWriteCloser& stream) override {
    return streams_->PortForward(pod, port, stream);
  }
  // Runs commands in containers for hooks and probes: see
  // container_streams.h.
  std::unique_ptr<container::ContainerCommandRunner> NewCommandRunner() { return streams_->NewCommandRunner(); }

  // The program's command lines: see core.h.
  base::Result<std::vector<std::string>> RunCommand(const Config* config, const std::vector<std::string>& args) {
    return core_->RunCommand(config, args);
  }
  std::vector<std::string> BuildCommand(const Config& config, const std::vector<std::string>& args) const {
    return core_->BuildCommand(config, args);
  }
  const Config& config() const { return core_->config; }

  // The stages (and what tests reach of them).
  UnitFiles& units() { return *units_; }
  PodNetwork& network() { return *network_; }
  ManifestBuilder& manifests() { return *manifests_; }
  PodLauncher& launcher() { return *launcher_; }

 private:
  explicit Runtime(std::unique_ptr<Core> core) : core_(std::move(core)) {}
  base::Status GetVersions();
  base::Status CheckVersion(const std::string& bin, const std::string& api, const std::string& systemd);
  base::Status GetConfig();

  std::unique_ptr<Core> core_;
  std::unique_ptr<UnitFiles> units_;
  std::unique_ptr<PodNetwork> network_;
  std::unique_ptr<PodLister> pods_;
  std::unique_ptr<ImageStore> images_;
  std::unique_ptr<ContainerStreams> streams_;
  std::unique_ptr<container::ContainerCommandRunner> command_runner_;
  std::unique_ptr<lifecycle::HandlerRunner> runner_;
  std::unique_ptr<images::ImageManager> image_puller_;
  std::unique_ptr<ManifestBuilder> manifests_;
  std::unique_ptr<PodLifecycle> life_;
  std::unique_ptr<PodLauncher> launcher_;
  std::unique_ptr<GarbageCollector> gc_;
  std::unique_ptr<LogReader> logs_;

  mutable base::SharedMutex versions_mu_;
  container::VersionPtr bin_version_ GUARDED_BY(versions_mu_);
  container::VersionPtr api_version_ GUARDED_BY(versions_mu_);
  int64_t systemd_version_ GUARDED_BY(versions_mu_) = -1;
};

}  // namespace unicorv::pkg::corvlet::rkt
