// The generic runtime manager: the container runtime contract implemented
// over the container runtime interface. It syncs pods (sandbox, init and
// regular containers, restarts with back-off), kills them, reads their
// status, pulls and collects images and containers, and reads container
// logs. Everything it needs from its neighbours comes in ManagerOptions.
//
// Thread safety: its fields are set at construction and only read after, so
// its operations may run on any number of threads; the node agent runs at
// most one sync per pod at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "base/status.h"
#include "client/tools/record/event.h"
#include "client/util/flowcontrol/backoff.h"
#include "pkg/corvlet/apis/cri/services.h"
#include "pkg/corvlet/container/helpers.h"
#include "pkg/corvlet/container/providers.h"
#include "pkg/corvlet/container/ref_manager.h"
#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::corvruntime {

namespace container = ::unicorv::pkg::corvlet::container;
namespace cri = ::unicorv::pkg::corvlet::apis::cri;

// The runtime interface version the manager speaks and requires.
inline constexpr char kRuntimeAPIVersion[] = "0.1.0";
inline constexpr base::ErrorKind kErrVersionNotSupported{base::Code::kFailedPrecondition,
                                                         "Runtime api version is not supported"};

struct MachineInfo {
  std::string MachineID;
  uint64_t MemoryCapacity = 0;  // bytes
};

struct ManagerOptions {
  client::tools::record::EventRecorder* Recorder = nullptr;  // required
  container::LivenessResults* Liveness = nullptr;            // null: no verdicts
  std::shared_ptr<container::RefManager> RefManager;         // null: a new one
  MachineInfo Machine;
  // Whether the agent still knows the pod of this UID (for the collector).
  std::function<bool(const std::string& uid)> PodExists;
  container::OSInterface* OS = nullptr;       // null: the real one
  container::RuntimeHelper* Helper = nullptr;  // required
  // Builds the lifecycle hook runner over the manager's command runner.
  // Without one a container with a post-start hook fails to start (its hook
  // cannot run) and pre-stop hooks are skipped.
  std::function<std::shared_ptr<container::HandlerRunner>(container::ContainerCommandRunner*)> MakeHookRunner;
  container::PullCredentials* Credentials = nullptr;  // null: anonymous pulls
  client::util::flowcontrol::Backoff* ImageBackoff = nullptr;  // required
  bool SerializeImagePulls = true;
  float RegistryPullQPS = 0;  // 0: unthrottled
  int RegistryBurst = 10;
  bool CPUCFSQuota = true;
  cri::RuntimeService* RuntimeService = nullptr;       // required, outlives the manager
  cri::ImageManagerService* ImageService = nullptr;    // required, outlives the manager
  // Host paths, settings so that tests can point them into a directory.
  std::string PodLogsRoot = "/var/log/pods";
  std::string ContainerLogsDir = "/var/log/containers";
  base::clock::Clock* Clock = nullptr;  // null: the real one
};

// The manager as the node agent holds it.
class CorvGenericRuntime : public container::Runtime,
                           public container::ContainerCommandRunner,
                           public container::IndirectStreamingRuntime {
 public:
  // The reference manager the prober reads.
  virtual std::shared_ptr<container::RefManager> RefManager() const = 0;
};

// Asks the runtime its version and requires kRuntimeAPIVersion ("Runtime
// api version is not supported" otherwise); creates the pod log root.
base::Result<std::unique_ptr<CorvGenericRuntime>> NewCorvGenericRuntimeManager(ManagerOptions opts);

}  // namespace unicorv::pkg::corvlet::corvruntime
