/*
 * Picks the GPU manager: none, or an Nvidia one that learns which host devices a container holds
 * by inspecting it through the engine.
 */
#include "pkg/corvlet/pod_gpu.h"

#include "base/log.h"
#include "pkg/features/feature_gate.h"
#include "pkg/features/features.h"

namespace unicorv::pkg::corvlet {

base::Result<std::unique_ptr<gpu::GPUManager>> NewEngineGPUManager(
    std::shared_ptr<devedaruza::libdocker::Interface> engine, gpu::ActivePodsFunc active_pods,
    const std::string& device_root) {
  if (!features::ProcessFeatureGate().Enabled(features::kAccelerators)) return nullptr;
  if (!engine) {
    base::LogError("Accelerators feature is supported with docker runtime only. Disabling this feature internally.");
    return nullptr;
  }
  // The copied shared pointer keeps the engine alive as long as this function is held. A failed
  // inspection comes back as an error, not as a container without devices; a missing HostConfig
  // gives an empty list.
  auto inspect = [engine](const std::string& id) -> base::Result<std::vector<std::string>> {
    UNICORV_ASSIGN_OR_RETURN(auto details, engine->InspectContainer(devedaruza::libdocker::CallContext{}, id));
    std::vector<std::string> out;
    if (details.HostConfig) {
      for (const auto& d : details.HostConfig->Devices) out.push_back(d.PathOnHost);
    }
    return out;
  };
  return gpu::NewNvidiaGPUManager(std::move(active_pods), inspect, device_root);
}

}  // namespace unicorv::pkg::corvlet
