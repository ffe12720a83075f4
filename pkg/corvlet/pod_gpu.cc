// The GPU manager of the pods' runtime: the engine's GPUs under the gate
// "Accelerators", none otherwise.
#include "base/log.h"
#include "pkg/corvlet/devedaruza/libdocker/client.h"
#include "pkg/corvlet/pod_runtime.h"
#include "pkg/features/feature_gate.h"
#include "pkg/features/features.h"

namespace unicorv::pkg::corvlet {

base::Status PodRuntime::BuildGPUManager() {
  if (!features::ProcessFeatureGate().Enabled(features::kAccelerators)) return base::OkStatus();
  if (!engine_) {
    base::LogError("Accelerators feature is supported with docker runtime only. Disabling this feature internally.");
    return base::OkStatus();
  }
  std::shared_ptr<devedaruza::libdocker::Interface> engine = engine_;
  auto inspect = [engine](const std::string& id) -> base::Result<std::vector<std::string>> {
    UNICORV_ASSIGN_OR_RETURN(auto details, engine->InspectContainer(devedaruza::libdocker::CallContext{}, id));
    std::vector<std::string> out;
    if (details.HostConfig) {
      for (const auto& d : details.HostConfig->Devices) out.push_back(d.PathOnHost);
    }
    return out;
  };
  UNICORV_ASSIGN_OR_RETURN(gpu_, gpu::NewNvidiaGPUManager(d_.ActivePods, inspect, o_.GPUDeviceRoot));
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvlet
