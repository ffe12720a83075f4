// The runtime manager's container starts: the image, the container's
// configuration from its pod, its creation and start with their events,
// the legacy log link, and the post-start hook.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/tools/record/event.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.pb.h"
#include "pkg/corvlet/container/helpers.h"
#include "pkg/corvlet/container/ref_manager.h"
#include "pkg/corvlet/container/runtime.h"
#include "pkg/corvlet/corvruntime/corvruntime.h"
#include "pkg/corvlet/corvruntime/runtime_images.h"
#include "pkg/corvlet/corvruntime/sandbox.h"
#include "pkg/corvlet/images/image_manager.h"

namespace unicorv::pkg::corvlet::corvruntime {

namespace rt = ::runtime;
namespace v1 = ::unicorv::pkg::api::v1;
using container::ContainerID;

// How the stages stop what they started (the manager's kills, with the
// pre-stop hook and the grace period).
class ContainerKiller {
 public:
  virtual ~ContainerKiller() = default;
  virtual base::Status KillContainer(const v1::Pod* pod, const ContainerID& id, const std::string& name,
                                     const std::string& reason, std::optional<int64_t> grace_period_override) = 0;
  virtual container::PodSyncResult KillPodWithSyncResult(const v1::Pod* pod, const container::Pod& running_pod,
                                                         std::optional<int64_t> grace_period_override) = 0;
};

class ContainerStarts {
 public:
  // Every one outlives the stage (the manager holds them); `runner` may be
  // null (no lifecycle hooks run).
  struct Deps {
    const ManagerOptions* opts = nullptr;
    std::string runtime_name;
    cri::RuntimeService* service = nullptr;
    container::OSInterface* os = nullptr;
    container::RefManager* refs = nullptr;
    RuntimeImages* images = nullptr;
    images::ImageManager* puller = nullptr;
    container::HandlerRunner* runner = nullptr;
    client::tools::record::EventRecorder* recorder = nullptr;
    ContainerKiller* killer = nullptr;
  };
  explicit ContainerStarts(Deps d) : d_(std::move(d)) {}

  // Pulls the image, creates and starts the container in the sandbox and
  // runs its post-start hook; what failed and why, else empty.
  StartOutcome Start(const std::string& sandbox_id, const rt::PodSandboxConfig& sandbox_config,
                     const v1::Container& c, const v1::Pod& pod, const container::PodStatus& status,
                     const std::vector<v1::Secret>& secrets, const std::string& pod_ip);
  base::Result<rt::ContainerConfig> GenerateContainerConfig(const v1::Container& c, const v1::Pod& pod,
                                                            int restart_count, const std::string& pod_ip,
                                                            const std::string& image_ref);
  rt::LinuxContainerConfig GenerateLinuxContainerConfig(const v1::Container& c, const v1::Pod& pod,
                                                        std::optional<int64_t> uid, const std::string& username);
  std::vector<rt::Mount> MakeMounts(const container::RunContainerOptions& opts, const v1::Container& c);
  // One device per device of the run options, in their order.
  static std::vector<rt::Device> MakeDevices(const container::RunContainerOptions& opts);

 private:
  void Event(const v1::Pod& pod, const v1::Container& c, const std::string& container_id, const std::string& type,
             const std::string& reason, const std::string& message);
  Deps d_;
};

// Records an event on the container's reference, the container ID in the
// message shown as the container's name; logs when no reference can be made.
void RecordContainerEventOn(client::tools::record::EventRecorder& recorder, const v1::Pod& pod,
                            const v1::Container& c, const std::string& container_id, const std::string& type,
                            const std::string& reason, const std::string& message);

}  // namespace unicorv::pkg::corvlet::corvruntime
