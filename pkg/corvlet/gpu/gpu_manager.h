// The GPU manager: finds the node's GPU device files, reports their number
// as the node's "alpha.corvane.internal/nvidia-gpu" capacity, and hands each
// container that asks for GPUs in its limits free GPU devices plus the
// control devices. Which container holds which GPU is kept in memory and
// rebuilt from the running containers at the first allocation.
//
// Thread safety: Start and AllocateGPU hold the manager's lock for their
// work, so two containers never get the same free GPU; Capacity may be read
// from any thread once Start has run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet::gpu {

namespace v1 = ::unicorv::pkg::api::v1;

inline constexpr char kNvidiaGPUResource[] = "alpha.corvane.internal/nvidia-gpu";

class GPUManager {
 public:
  virtual ~GPUManager() = default;
  // The host device paths the container gets: its GPUs, then the control
  // devices; none when it asks for no GPU.
  virtual base::Result<std::vector<std::string>> AllocateGPU(const v1::Pod& pod, const v1::Container& c) = 0;
  virtual api::ResourceList Capacity() = 0;
  virtual base::Status Start() = 0;
};

// No GPUs: empty capacity, every allocation fails with "GPUs are not
// supported".
std::unique_ptr<GPUManager> NewStub();

using ActivePodsFunc = std::function<std::vector<std::shared_ptr<const v1::Pod>>()>;
// The host device paths a running container has mapped (the engine's view).
using InspectDevicesFunc = std::function<base::Result<std::vector<std::string>>(const std::string& container_id)>;

// Over the engine's containers; `dev_root` is the device directory ("/dev"
// on a node; tests point it into a directory of their own). Fails with
// "invalid docker client specified" without `inspect`.
base::Result<std::unique_ptr<GPUManager>> NewNvidiaGPUManager(ActivePodsFunc active, InspectDevicesFunc inspect,
                                                              std::string dev_root = "/dev");

// A container's GPU limit as a whole number (a fraction rounds up); 0 when
// absent.
int64_t GPULimit(const v1::Container& c);

// The path a host device has inside the container: the same path below
// "/dev" when the device directory is another one.
std::string PathInContainer(const std::string& host_path, const std::string& dev_root);

}  // namespace unicorv::pkg::corvlet::gpu
