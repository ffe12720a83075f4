// The generic runtime manager's record and its internal operations, shared
// by the files of this folder and their tests. The node agent uses
// corvruntime.h only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.pb.h"
#include "pkg/corvlet/corvruntime/corvruntime.h"
#include "pkg/corvlet/corvruntime/gc.h"
#include "pkg/corvlet/corvruntime/instrumented_services.h"
#include "pkg/corvlet/corvruntime/logs.h"
#include "pkg/corvlet/corvruntime/runtime_images.h"
#include "pkg/corvlet/corvruntime/sandbox.h"
#include "pkg/corvlet/corvruntime/start.h"
#include "pkg/corvlet/corvruntime/sync.h"
#include "pkg/corvlet/images/image_manager.h"
#include "pkg/corvlet/util/cache/object_cache.h"

namespace unicorv::pkg::corvlet::corvruntime {

namespace rt = ::runtime;
namespace v1 = ::unicorv::pkg::api::v1;
using container::ContainerID;

class CorvGenericRuntimeManager final : public CorvGenericRuntime, public ContainerKiller {
 public:
  explicit CorvGenericRuntimeManager(ManagerOptions opts);
  ~CorvGenericRuntimeManager() override;
  base::Status Init();

  // container::Runtime
  std::string Type() const override { return runtime_name_; }
  base::Result<container::VersionPtr> Version() override;
  base::Result<container::VersionPtr> APIVersion() override;
  base::Result<container::RuntimeStatus> Status() override;
  base::Result<std::vector<container::PodPtr>> GetPods(bool all) override;
  container::PodSyncResult SyncPod(const v1::Pod& pod, const v1::PodStatus& api_status,
                                   const container::PodStatus& status, const std::vector<v1::Secret>& secrets,
                                   client::util::flowcontrol::Backoff& backoff) override {
    return syncs_->SyncPod(pod, api_status, status, secrets, backoff);
  }
  base::Status KillPod(const v1::Pod* pod, const container::Pod& running_pod,
                       std::optional<int64_t> grace_period_override) override;
  base::Result<container::PodStatusPtr> GetPodStatus(const std::string& uid, const std::string& name,
                                                     const std::string& ns) override;
  base::Result<std::string> GetNetNS(const ContainerID& id) override;
  // The container collector (gc.h).
  base::Status GarbageCollect(const container::ContainerGCPolicy& policy, bool all_sources_ready,
                              bool evict_non_deleted) override {
    ContainerCollector gc(opts_, *os_, [this](const std::string& id) { return RemoveContainer(id); });
    return gc.Run(policy, all_sources_ready, evict_non_deleted);
  }
  base::Status GetContainerLogs(const v1::Pod& pod, const ContainerID& id, const v1::PodLogOptions& options,
                                machinery::util::framer::Writer& stdout_w,
                                machinery::util::framer::Writer& stderr_w) override;
  base::Result<LogStreamStart> PrepareContainerLogs(const v1::Pod& pod, const ContainerID& id,
                                                    const v1::PodLogOptions& options) override;
  base::Status DeleteContainer(const ContainerID& id) override;
  base::Result<ContainerID> GetPodContainerID(const container::Pod& pod) override;
  base::Status UpdatePodCIDR(const std::string& cidr) override;
  // Images (runtime_images.h).
  base::Result<std::string> PullImage(const container::ImageSpec& image,
                                      const std::vector<v1::Secret>& secrets) override {
    return images_.Pull(image, secrets);
  }
  base::Result<std::string> GetImageRef(const container::ImageSpec& image) override { return images_.Ref(image); }
  base::Result<std::vector<container::Image>> ListImages() override { return images_.List(); }
  base::Status RemoveImage(const container::ImageSpec& image) override { return images_.Remove(image); }
  base::Result<container::ImageStats> ImageStats() override { return images_.Stats(); }

  // container::ContainerCommandRunner
  container::CommandOutput RunInContainer(const ContainerID& id, const std::vector<std::string>& cmd,
                                          container::Duration timeout) override;
  // container::IndirectStreamingRuntime
  base::Result<std::string> GetAttach(const ContainerID& id, bool in, bool out, bool err, bool tty) override;
  base::Result<std::string> GetExec(const ContainerID& id, const std::vector<std::string>& cmd, bool in, bool out,
                                    bool err, bool tty) override;
  base::Result<std::string> GetPortForward(const std::string& pod_name, const std::string& pod_ns,
                                           const std::string& pod_uid, const std::vector<int32_t>& ports) override {
    return sandboxes_.GetPortForward(pod_name, pod_ns, pod_uid, ports);
  }
  std::shared_ptr<container::RefManager> RefManager() const override { return refs_; }

  // --- Internal operations (tests call them directly) ---
  // The pod sync and the container starts (sync.h, start.h); set up by Init.
  PodSyncs& Syncs() { return *syncs_; }
  ContainerStarts& Starts() { return *starts_; }

  // Containers.
  base::Result<std::vector<container::ContainerStatusPtr>> GetPodContainerStatuses(const std::string& uid);
  base::Status KillContainer(const v1::Pod* pod, const ContainerID& id, const std::string& name,
                             const std::string& reason, std::optional<int64_t> grace_period_override) override;
  // The pod and container as the container's labels and annotations recorded
  // them at creation, for a stop without its pod: the pod's one container
  // is this one.
  base::Result<v1::Pod> RestoreSpecsFromContainerLabels(const ContainerID& id);
  int64_t ExecutePreStopHook(const v1::Pod& pod, const ContainerID& id, const v1::Container& c, int64_t grace);
  std::vector<container::SyncResultPtr> KillContainersWithSyncResult(const v1::Pod* pod,
                                                                     const container::Pod& running_pod,
                                                                     std::optional<int64_t> grace_period_override);
  container::PodSyncResult KillPodWithSyncResult(const v1::Pod* pod, const container::Pod& running_pod,
                                                 std::optional<int64_t> grace_period_override) override;
  base::Status RemoveContainer(const std::string& id);
  base::Status RemoveContainerLog(const std::string& id);
  std::string ReadLastStringFromContainerLogs(const std::string& path);
  void RecordContainerEvent(const v1::Pod& pod, const v1::Container& c, const std::string& container_id,
                            const std::string& type, const std::string& reason, const std::string& message);
  base::Result<std::vector<rt::Container>> GetCorvletContainers(bool all);
  // The runtime's list under `filter`, or its error unchanged.
  base::Result<std::vector<rt::Container>> GetContainersHelper(const rt::ContainerFilter& filter);

  // Sandboxes (sandbox.h).
  PodSandboxes& Sandboxes() { return sandboxes_; }

  // Log paths.
  std::string BuildPodLogsDirectory(const std::string& uid) const;
  std::string BuildFullContainerLogsPath(const std::string& uid, const std::string& name, int restart_count) const;
  std::string LegacySymlink(const std::string& container_id, const std::string& name, const std::string& pod_name,
                            const std::string& pod_ns) const;

  cri::RuntimeService& runtime_service() { return *runtime_service_; }
  const std::string& runtime_name() const { return runtime_name_; }
  container::OSInterface& os() { return *os_; }
  const ManagerOptions& options() const { return opts_; }

 private:
  base::Result<rt::VersionResponse> GetTypedVersion();
  base::Result<std::shared_ptr<rt::ContainerStatus>> ContainerStatusForLogs(const ContainerID& id);
  // Whether the container runs, asked of the runtime; for following logs.
  ContainerRunning Running(const ContainerID& id);
  base::Result<container::ContainerPtr> ToCorvContainer(const rt::Container& c) const;
  base::Result<container::ContainerPtr> SandboxToCorvContainer(const rt::PodSandbox& s) const;

  ManagerOptions opts_;
  std::string runtime_name_;
  container::OSInterface* os_;
  std::shared_ptr<container::RefManager> refs_;
  std::unique_ptr<InstrumentedRuntimeService> runtime_service_;
  PodSandboxes sandboxes_;  // over runtime_service_ and os_
  std::unique_ptr<InstrumentedImageManagerService> image_service_;
  RuntimeImages images_;  // over image_service_
  std::unique_ptr<images::ImageManager> image_puller_;
  std::shared_ptr<client::tools::record::EventRecorder> filtered_recorder_;
  std::shared_ptr<container::HandlerRunner> runner_;
  std::unique_ptr<ContainerStarts> starts_;
  std::unique_ptr<PodSyncs> syncs_;
  std::unique_ptr<util::cache::ObjectCache<rt::VersionResponse>> version_cache_;
  base::clock::Clock* clock_;
  // Pre-stop hooks run on the hook pool; those that outlast the stop's
  // wait go on alone, but not past the manager: the hook runner calls back
  // into it. Each is bounded by the runner's own time limit.
  base::Mutex hooks_mu_;
  base::CondVar hooks_cv_;
  size_t hooks_live_ GUARDED_BY(hooks_mu_) = 0;  // queued or running
};

// "%s_%s_%s_%s_%x": name, namespace, UID, container name, spec hash.
std::string GetStableKey(const v1::Pod& pod, const v1::Container& c);
// The runtime's conditions in order; none for an absent status.
container::RuntimeStatus ToCorvRuntimeStatus(const rt::RuntimeStatus* s);
// The pod's safe, then unsafe kernel parameters, name to value (a later one
// of a name replaces an earlier), or the annotations' parse error.
base::Result<std::map<std::string, std::string>> GetSysctlsFromAnnotations(
    const std::map<std::string, std::string>& annotations);
// TCP and UDP; anything else is TCP, with a warning.
rt::Protocol ToRuntimeProtocol(const std::string& protocol);
// The sandbox's IP when it has a valid one, else "".
std::string DeterminePodSandboxIP(const std::string& ns, const std::string& name, const rt::PodSandboxStatus& s);
// The OOM score adjustment of the container by its pod's QoS class.
int GetContainerOOMScoreAdjust(const v1::Pod& pod, const v1::Container& c, int64_t memory_capacity);
// The runtime's URL for an exec, attach or port forward, or the parse error.
base::Result<std::string> StreamingURL(const std::string& url);
// Milli-CPU to shares and quota.
int64_t MilliCPUToShares(int64_t milli);
int64_t MilliCPUToQuota(int64_t milli, int64_t period);

}  // namespace unicorv::pkg::corvlet::corvruntime
