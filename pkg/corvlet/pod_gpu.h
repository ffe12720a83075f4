// The GPU manager of the pods' runtime: the engine's GPUs under the gate
// "Accelerators", none otherwise.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "pkg/corvlet/devedaruza/libdocker/client.h"
#include "pkg/corvlet/gpu/gpu_manager.h"

namespace unicorv::pkg::corvlet {

// Null (and no error) when the gate is off or no engine runs: the runtime
// keeps its stub.
base::Result<std::unique_ptr<gpu::GPUManager>> NewEngineGPUManager(
    std::shared_ptr<devedaruza::libdocker::Interface> engine, gpu::ActivePodsFunc active_pods,
    const std::string& device_root);

}  // namespace unicorv::pkg::corvlet
