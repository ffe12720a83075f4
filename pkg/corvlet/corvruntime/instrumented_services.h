// The runtime and image services wrapped so that every call is counted,
// timed and, on failure, counted as an error in the node agent's metrics
// ("corvlet_runtime_operations", "corvlet_runtime_operations_latency_
// microseconds", "corvlet_runtime_operations_errors", label
// "operation_type"). Results and errors pass through unchanged.
//
// Thread safety: as the wrapped services.
#pragma once

#include <memory>

#include "base/metrics/metrics.h"
#include "pkg/corvlet/apis/cri/services.h"

namespace unicorv::pkg::corvlet::corvruntime {

namespace cri = ::unicorv::pkg::corvlet::apis::cri;
namespace rt = ::runtime;

// Shared handles to the three metric families, each split by the operation label.
// GetRuntimeMetrics fills the struct by position, so reordering the fields means reordering its
// initializers too.
struct RuntimeMetrics {
  // Counts successes and failures alike; Errors is the failing part of it.
  std::shared_ptr<base::metrics::CounterVec> Operations;
  // Observed in microseconds, for failed calls as well.
  std::shared_ptr<base::metrics::SummaryVec> Latency;
  std::shared_ptr<base::metrics::CounterVec> Errors;
};
// The process's metrics, registered by the agent's metrics Register.
const RuntimeMetrics& GetRuntimeMetrics();

// A decorator over another runtime service: callers hold it as a cri::RuntimeService and need not
// know that calls are measured. It keeps no state besides the pointer, so several wrappers may
// share one service, but wrapping a wrapper would count each call twice.
class InstrumentedRuntimeService final : public cri::RuntimeService {
 public:
  // The service must be non-null, as each method dereferences it without a check. Construction
  // itself makes no call and records nothing.
  explicit InstrumentedRuntimeService(cri::RuntimeService* service) : s_(service) {}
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
  // The one method here whose result is neither a Status nor a Result; its error is read from the
  // Err member.
  cri::ExecSyncResult ExecSync(const std::string& id, const std::vector<std::string>& cmd,
                               std::chrono::nanoseconds timeout) override;
  base::Result<rt::ExecResponse> Exec(const rt::ExecRequest& req) override;
  base::Result<rt::AttachResponse> Attach(const rt::AttachRequest& req) override;
  base::Result<rt::PortForwardResponse> PortForward(const rt::PortForwardRequest& req) override;
  base::Result<rt::ContainerStats> ContainerStats(const rt::ContainerStatsRequest& req) override;
  base::Result<std::vector<rt::ContainerStats>> ListContainerStats(const rt::ListContainerStatsRequest& req) override;
  base::Status UpdateRuntimeConfig(const rt::RuntimeConfig& config) override;
  base::Result<std::shared_ptr<rt::RuntimeStatus>> Status() override;

 private:
  // Not owned: the wrapper never deletes it, so the service must outlive the wrapper.
  cri::RuntimeService* s_;
};

// The same decorator for images. It reports into the same metric families as the runtime wrapper,
// so its labels must stay distinct from the runtime ones to keep the series apart.
class InstrumentedImageManagerService final : public cri::ImageManagerService {
 public:
  explicit InstrumentedImageManagerService(cri::ImageManagerService* service) : s_(service) {}
  base::Result<std::vector<rt::Image>> ListImages(const rt::ImageFilter* filter) override;
  base::Result<std::shared_ptr<rt::Image>> ImageStatus(const rt::ImageSpec& image) override;
  base::Result<std::string> PullImage(const rt::ImageSpec& image, const rt::AuthConfig* auth) override;
  base::Status RemoveImage(const rt::ImageSpec& image) override;
  base::Result<rt::ImageFsInfoResponse> ImageFsInfo(const rt::ImageFsInfoRequest& req) override;

 private:
  // Borrowed and required to be non-null, as in the runtime wrapper.
  cri::ImageManagerService* s_;
};

}  // namespace unicorv::pkg::corvlet::corvruntime
