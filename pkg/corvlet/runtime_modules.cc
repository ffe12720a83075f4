// The runtime's health check and what waits for its first ready answer:
// the container manager's start, then the pod runtime's loops.
#include <fmt/format.h>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"

#include <filesystem>
#include "pkg/corvlet/corvlet.h"
#include "pkg/corvlet/pod_dispatch.h"
#include "pkg/corvlet/server_host.h"

namespace unicorv::pkg::corvlet {
namespace {

constexpr auto kRuntimeCheckPeriod = std::chrono::seconds(5);

}  // namespace

std::vector<std::string> Corvlet::RuntimeErrors() const {
  return pod_runtime_ ? runtime_state_->RuntimeErrors() : std::vector<std::string>{};
}

std::vector<std::string> Corvlet::NetworkErrors() const {
  return pod_runtime_ ? runtime_state_->NetworkErrors() : std::vector<std::string>{};
}

v1::ObjectReference Corvlet::NodeRef() const {
  return v1::ObjectReference{.Kind = "Node", .Name = node_.NodeName, .UID = node_.NodeName};
}

std::vector<std::shared_ptr<const v1::Pod>> Corvlet::ActivePods() const {
  std::vector<std::shared_ptr<const v1::Pod>> out;
  for (const auto& p : pods_->GetPods()) {
    if (pod::IsMirrorPod(*p)) continue;
    if (PodIsTerminated(*p, statuses_->GetPodStatus(p->ObjectMeta.UID))) continue;
    out.push_back(p);
  }
  return out;
}

base::Status Corvlet::SetupDataDirs() const {
  for (const auto& d : {config_.RootDirectory, config_.RootDirectory + "/pods", config_.RootDirectory + "/plugins"}) {
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    if (ec) return base::Internal(fmt::format("error creating directory {}: {}", base::strings::Quote(d), ec.message()));
  }
  return base::OkStatus();
}

void Corvlet::MakeContainerLogsDir() const {
  if (!node_.Runtime) return;
  const std::string& logs = node_.Runtime->ContainerLogsDir;
  std::error_code ec;
  if (std::filesystem::exists(logs, ec)) return;
  std::filesystem::create_directories(logs, ec);
  if (!ec) std::filesystem::permissions(logs, std::filesystem::perms(0755), ec);
  if (ec) base::LogError("Failed to create directory {}: {}", base::strings::Quote(logs), ec.message());
}

void Corvlet::RuntimeLoop(std::stop_token stop) {
  do {
    UpdateRuntimeUp(stop);
  } while (base::SleepFor(stop, kRuntimeCheckPeriod));
}

void Corvlet::UpdateRuntimeUp(std::stop_token stop) {
  auto s = pod_runtime_->RuntimeStatus();
  if (!s.ok()) {
    base::LogError("Container runtime sanity check failed: {}", s.status().message());
    return;
  }
  const container::RuntimeCondition* net = s->GetRuntimeCondition(container::kNetworkReady);
  if (!net || !net->Status) {
    runtime_state_->SetNetworkState(
        base::Unavailable(fmt::format("runtime network not ready: {}", net ? net->String() : s->String())));
  } else {
    runtime_state_->SetNetworkState(base::OkStatus());
  }
  const container::RuntimeCondition* ready = s->GetRuntimeCondition(container::kRuntimeReady);
  if (!ready || !ready->Status) {
    base::LogError("Container runtime not ready: {}", ready ? ready->String() : s->String());
    return;
  }
  std::call_once(modules_once_, [&] {
    if (base::Status st = InitializeRuntimeDependentModules(stop); !st.ok()) {
      // The node stays not ready; the agent goes on serving.
      base::LogError("{}", st.message());
      runtime_state_->SetInitError(st);
    }
  });
  runtime_state_->SetRuntimeSync(base::clock::RealClock::Get().Now());
}

base::Status Corvlet::InitializeRuntimeDependentModules(std::stop_token stop) {
  UNICORV_RETURN_IF_ERROR(SetupDataDirs());
  MakeContainerLogsDir();
  if (deps_.ContainerManager) {
    v1::Node node;
    if (auto n = GetNode()) node = *n;
    node.ObjectMeta.Name = node_.NodeName;
    base::Status st = deps_.ContainerManager->Start(node, [this] { return ActivePods(); }, stop);
    if (!st.ok()) return base::Status(st.code(), fmt::format("Failed to start ContainerManager {}", st.message()));
  }
  if (!node_.KernelMessages.empty()) {
    oom_watcher_ = std::make_unique<oomwatcher::OOMWatcher>(
        [this](const statscollector::EventRequest& r) { return Host().Stats().WatchEvents(r); }, deps_.Recorder);
    v1::ObjectReference ref{.Kind = "Node", .Name = node_.NodeName, .UID = node_.NodeName};
    base::Status st = oom_watcher_->Start(ref, stop);
    if (!st.ok()) return base::Status(st.code(), fmt::format("Failed to start OOM watcher {}", st.message()));
  }
  pod_runtime_->Start(stop);
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvlet
