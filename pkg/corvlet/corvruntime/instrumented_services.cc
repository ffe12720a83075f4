/*
 * Forwards each runtime and image service call to the wrapped service and records its count, its
 * latency and any failure under a fixed operation label. Every method takes the same path: it
 * hands Instrument a label and a lambda, Instrument runs the lambda, reads the outcome through
 * ErrOf and returns the result as it came. Both wrappers write to the one set of metrics that
 * GetRuntimeMetrics returns, so the label is what tells operations apart. A new method needs its
 * own label, and a new result type may need its own ErrOf overload.
 */
#include "pkg/corvlet/corvruntime/instrumented_services.h"

#include <chrono>

#include "pkg/corvlet/metrics/metrics.h"

namespace unicorv::pkg::corvlet::corvruntime {
namespace {


// Gives Instrument one way to read the status of a Status or a Result. It returns a reference into
// its argument, so the result must outlive the use.
template <typename R>
const base::Status& ErrOf(const R& r) {
  return base::StatusOf(r);
}
// An exec result keeps its status inside Err, so it needs this overload; a non-template function
// wins over the template on an exact match. It must stay declared ahead of Instrument with the
// other one.
const base::Status& ErrOf(const cri::ExecSyncResult& r) { return r.Err.status; }

// Times `call`, then counts it under `label` (and its error, if any).
template <typename F>
auto Instrument(const char* label, F&& call) {
  // The steady clock does not jump when the wall clock is set, so a latency cannot turn out
  // negative.
  auto start = std::chrono::steady_clock::now();
  // The call runs exactly once and is not retried. Were it to throw, nothing below would run and
  // the call would go uncounted.
  auto result = call();
  const auto& metrics = GetRuntimeMetrics();
  // A failed call is counted here and again as an operation below, so successes are Operations
  // minus Errors.
  if (!ErrOf(result).ok()) metrics.Errors->With({label})->Inc();
  metrics.Operations->With({label})->Inc();
  // Whole microseconds, rounded down: 1.5 ms is observed as 1500, and 900 ns as 0. Failed calls
  // are observed too, so quick failures pull the latency figures down.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  metrics.Latency->With({label})->Observe(static_cast<double>(us));
  return result;
}

}  // namespace

// The static is built on the first call, once even with concurrent callers, and later calls return
// the same object. The initializers are positional and must follow the field order of
// RuntimeMetrics; Operations and Errors share a type, so swapping those two would still compile.
const RuntimeMetrics& GetRuntimeMetrics() {
  // Registered with the agent's other metrics (pkg/corvlet/metrics).
  static const RuntimeMetrics metrics{corvlet::metrics::Get().RuntimeOperations,
                                      corvlet::metrics::Get().RuntimeOperationsLatency,
                                      corvlet::metrics::Get().RuntimeOperationsErrors};
  return metrics;
}

// Capturing by reference is enough here and in the methods below, because Instrument runs the
// lambda before it returns.
base::Result<rt::VersionResponse> InstrumentedRuntimeService::Version(const std::string& v) {
  return Instrument("version", [&] { return s_->Version(v); });
}
base::Result<std::string> InstrumentedRuntimeService::RunPodSandbox(const rt::PodSandboxConfig& c) {
  return Instrument("run_podsandbox", [&] { return s_->RunPodSandbox(c); });
}
base::Status InstrumentedRuntimeService::StopPodSandbox(const std::string& id) {
  return Instrument("stop_podsandbox", [&] { return s_->StopPodSandbox(id); });
}
base::Status InstrumentedRuntimeService::RemovePodSandbox(const std::string& id) {
  return Instrument("remove_podsandbox", [&] { return s_->RemovePodSandbox(id); });
}
base::Result<std::shared_ptr<rt::PodSandboxStatus>> InstrumentedRuntimeService::PodSandboxStatus(const std::string& id) {
  return Instrument("podsandbox_status", [&] { return s_->PodSandboxStatus(id); });
}
// The filter pointer is passed on as it is, null included, and an empty list with an OK status
// counts as a success.
base::Result<std::vector<rt::PodSandbox>> InstrumentedRuntimeService::ListPodSandbox(const rt::PodSandboxFilter* f) {
  return Instrument("list_podsandbox", [&] { return s_->ListPodSandbox(f); });
}
base::Result<std::string> InstrumentedRuntimeService::CreateContainer(const std::string& sid,
                                                                      const rt::ContainerConfig& c,
                                                                      const rt::PodSandboxConfig& sc) {
  return Instrument("create_container", [&] { return s_->CreateContainer(sid, c, sc); });
}
base::Status InstrumentedRuntimeService::StartContainer(const std::string& id) {
  return Instrument("start_container", [&] { return s_->StartContainer(id); });
}
// The time spent waiting for the container to end within its grace period is part of this latency,
// so high values need not mean a slow runtime.
base::Status InstrumentedRuntimeService::StopContainer(const std::string& id, int64_t t) {
  return Instrument("stop_container", [&] { return s_->StopContainer(id, t); });
}
base::Status InstrumentedRuntimeService::RemoveContainer(const std::string& id) {
  return Instrument("remove_container", [&] { return s_->RemoveContainer(id); });
}
base::Result<std::vector<rt::Container>> InstrumentedRuntimeService::ListContainers(const rt::ContainerFilter* f) {
  return Instrument("list_containers", [&] { return s_->ListContainers(f); });
}
base::Result<std::shared_ptr<rt::ContainerStatus>> InstrumentedRuntimeService::ContainerStatus(const std::string& id) {
  return Instrument("container_status", [&] { return s_->ContainerStatus(id); });
}
// Covers the command's whole run, unlike Exec, Attach and PortForward, which in the CRI answer
// with a streaming address; for those the session itself is not timed.
cri::ExecSyncResult InstrumentedRuntimeService::ExecSync(const std::string& id, const std::vector<std::string>& cmd,
                                                         std::chrono::nanoseconds t) {
  return Instrument("exec_sync", [&] { return s_->ExecSync(id, cmd, t); });
}
base::Result<rt::ExecResponse> InstrumentedRuntimeService::Exec(const rt::ExecRequest& r) {
  return Instrument("exec", [&] { return s_->Exec(r); });
}
base::Result<rt::AttachResponse> InstrumentedRuntimeService::Attach(const rt::AttachRequest& r) {
  return Instrument("attach", [&] { return s_->Attach(r); });
}
base::Result<rt::PortForwardResponse> InstrumentedRuntimeService::PortForward(const rt::PortForwardRequest& r) {
  return Instrument("port_forward", [&] { return s_->PortForward(r); });
}
base::Result<rt::ContainerStats> InstrumentedRuntimeService::ContainerStats(const rt::ContainerStatsRequest& r) {
  return Instrument("container_stats", [&] { return s_->ContainerStats(r); });
}
base::Result<std::vector<rt::ContainerStats>> InstrumentedRuntimeService::ListContainerStats(
    const rt::ListContainerStatsRequest& r) {
  return Instrument("list_container_stats", [&] { return s_->ListContainerStats(r); });
}
base::Status InstrumentedRuntimeService::UpdateRuntimeConfig(const rt::RuntimeConfig& c) {
  return Instrument("update_runtime_config", [&] { return s_->UpdateRuntimeConfig(c); });
}
base::Result<std::shared_ptr<rt::RuntimeStatus>> InstrumentedRuntimeService::Status() {
  return Instrument("status", [&] { return s_->Status(); });
}

base::Result<std::vector<rt::Image>> InstrumentedImageManagerService::ListImages(const rt::ImageFilter* f) {
  return Instrument("list_images", [&] { return s_->ListImages(f); });
}
base::Result<std::shared_ptr<rt::Image>> InstrumentedImageManagerService::ImageStatus(const rt::ImageSpec& i) {
  return Instrument("image_status", [&] { return s_->ImageStatus(i); });
}
// The pull is one operation however long the download takes, so its latency is on another scale
// than that of the listing calls.
base::Result<std::string> InstrumentedImageManagerService::PullImage(const rt::ImageSpec& i, const rt::AuthConfig* a) {
  return Instrument("pull_image", [&] { return s_->PullImage(i, a); });
}
base::Status InstrumentedImageManagerService::RemoveImage(const rt::ImageSpec& i) {
  return Instrument("remove_image", [&] { return s_->RemoveImage(i); });
}
base::Result<rt::ImageFsInfoResponse> InstrumentedImageManagerService::ImageFsInfo(const rt::ImageFsInfoRequest& r) {
  return Instrument("image_fs_info", [&] { return s_->ImageFsInfo(r); });
}

}  // namespace unicorv::pkg::corvlet::corvruntime
