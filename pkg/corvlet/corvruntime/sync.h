// The runtime manager's pod sync: what a pod needs against what runs of it
// (its sandbox, the containers to start, keep and kill, its init
// containers), and the sync that makes it so, with restart back-off.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/util/flowcontrol/backoff.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/apis/cri/services.h"
#include "pkg/corvlet/container/ref_manager.h"
#include "pkg/corvlet/container/runtime.h"
#include "pkg/corvlet/corvruntime/corvruntime.h"
#include "pkg/corvlet/corvruntime/sandbox.h"
#include "pkg/corvlet/corvruntime/start.h"

namespace unicorv::pkg::corvlet::corvruntime {

namespace rt = ::runtime;
namespace v1 = ::unicorv::pkg::api::v1;
using container::ContainerID;

// What a pod needs, as ComputePodContainerChanges works it out.
struct ContainerToKillInfo {
  const v1::Container* Container = nullptr;  // null: not in the pod's spec
  std::string Name;
  std::string Message;
};
struct PodContainerSpecChanges {
  bool CreateSandbox = false;
  std::string SandboxID;
  uint32_t Attempt = 0;
  std::map<int, std::string> ContainersToStart;  // index in containers -> reason
  std::map<ContainerID, int> ContainersToKeep;
  std::map<ContainerID, ContainerToKillInfo> ContainersToKill;
  bool InitFailed = false;
  std::map<ContainerID, int> InitContainersToKeep;
  std::string String() const;
};

struct SandboxChange {
  bool Changed = false;
  uint32_t Attempt = 0;
  std::string SandboxID;
};

struct NextInitContainer {
  container::ContainerStatusPtr Failed;   // the failed init container's status
  const v1::Container* Next = nullptr;    // the init container to run
  bool Done = false;
};

// The failed init container, the next one to run, or done.
NextInitContainer FindNextInitContainerToRun(const v1::Pod& pod, const container::PodStatus& status);
// A container's ID as the sync's messages show it: {"type" "id"}.
std::string ContainerIDText(const ContainerID& id);
// A container status in source form, every field named (times in RFC 3339,
// the zero time empty), as a failed init container is reported:
// &container.ContainerStatus{ID:container.ContainerID{Type:"docker", ID:"abc"}, Name:"init", ...}.
std::string ContainerStatusSourceText(const container::ContainerStatus& s);

class PodSyncs {
 public:
  // Every one outlives the stage (the manager holds them).
  struct Deps {
    const ManagerOptions* opts = nullptr;
    std::string runtime_name;
    cri::RuntimeService* service = nullptr;
    container::RefManager* refs = nullptr;
    PodSandboxes* sandboxes = nullptr;
    ContainerStarts* starts = nullptr;
    ContainerKiller* killer = nullptr;
  };
  explicit PodSyncs(Deps d) : d_(std::move(d)) {}

  // Kills what must go, makes the sandbox when it must be (re)made, then
  // the next init container or the app containers to start.
  container::PodSyncResult SyncPod(const v1::Pod& pod, const v1::PodStatus& api_status,
                                   const container::PodStatus& status, const std::vector<v1::Secret>& secrets,
                                   client::util::flowcontrol::Backoff& backoff);
  PodContainerSpecChanges ComputePodContainerChanges(const v1::Pod& pod, const container::PodStatus& status);
  SandboxChange PodSandboxChanged(const v1::Pod& pod, const container::PodStatus& status);
  void PruneInitContainersBeforeStart(const v1::Pod& pod, const container::PodStatus& status,
                                      const std::map<ContainerID, int>& keep);
  struct BackOff {
    bool InBackOff = false;
    std::string Message;
    base::Status Error;
  };
  BackOff DoBackOff(const v1::Pod& pod, const v1::Container& c, const container::PodStatus& status,
                    client::util::flowcontrol::Backoff& backoff);

 private:
  Deps d_;
};

}  // namespace unicorv::pkg::corvlet::corvruntime
